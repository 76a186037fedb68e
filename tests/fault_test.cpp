// The real binary when things go wrong: full disk, a name taken during the
// run, interrupts. Each must end non-zero with nothing left behind.
#include "tests/program.h"
#include "tests/texts.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace kelbrin {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;


// The file size limit stands in for a full disk. The input has no pairs, so the output would be 1
// MiB, sixteen times the 64 KiB allowed, and a write fails partway through. The partial output
// must be gone afterwards.
TEST(Faults, DiskFullLeavesNothingBehind)
{
    ScratchDir dir;
    write_file(dir / "in", std::string(1 << 20, 'x'));
    const Outcome outcome =
        run_kelbrin({.args = {"in", "out"}, .cwd = dir.path(), .file_size_limit = 64 * 1024});
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.out, banners);
    EXPECT_EQ(outcome.err, "kelbrin: out: File too large\n");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"in"});
}

// The input is a FIFO, so the test decides how far the run gets and can create "out" while it is
// under way.
TEST(Faults, OutputThatAppearsDuringTheRunIsNotReplaced)
{
    ScratchDir dir;
    FifoFeed input(dir / "in");
    StartedRun run({.args = {"in", "out"}, .cwd = dir.path()});
    // More than a pipe holds can be fed only if the run is already reading, so "out" appears after
    // its start and not before.
    input.feed(more_than_a_pipe);
    write_file(dir / "out", "arrived meanwhile");
    input.feed(1000);
    // End of input lets the run go on to putting its result in place, where it has to find the
    // name taken.
    input.close_writer();

    const Outcome outcome = run.finish();
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.out, banners);
    EXPECT_EQ(outcome.err, no_overwrite_message);
    EXPECT_EQ(read_file(dir / "out"), "arrived meanwhile");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in", "out"}));
}

// Out of memory: a clean message and nothing left. The limit is raised step
// by step from where the program cannot even be loaded to where it repairs;
// in between, its allocations fail.
struct MemoryCase {
    const char* name;
    std::vector<std::string> args;
    // When set, "old" is written to "out" before each run, and a failed run must leave it as it
    // was.
    bool old_output;
    std::string out_when_done;  // the bytes at "out" after a run that succeeded
};

void PrintTo(const MemoryCase& c, std::ostream* out) { *out << c.name; }

class OutOfMemory : public testing::TestWithParam<MemoryCase> {};

// Tries limits from 1 MiB to 64 MiB in steps of 64 KiB, at most 1009 runs, and stops at the first
// that succeeds. Each earlier run that got as far as the program's own code must fail with the one
// message.
TEST_P(OutOfMemory, SaysSoAndLeavesNothing)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer reserves more address space than any limit that could be tried";
#else
    const MemoryCase& c = GetParam();
    ScratchDir dir;
    fs::create_directory(dir / "fixed");
    write_file(dir / "in", std::string(1 << 20, 'x') + "\r\n");
    int out_of_memory = 0;
    bool repaired = false;
    for (rlim_t limit = 1 << 20; limit <= (64 << 20) && !repaired; limit += 64 << 10) {
        if (c.old_output)
            write_file(dir / "out", "old");
        const auto before = dir.entries();
        const Outcome outcome = run_kelbrin({.args = c.args, .cwd = dir.path(), .address_space_limit = limit});
        if (outcome.exit_status == 127)  // the loader could not map the program
            continue;
        // Below what the program's image and the loader need, the kernel may
        // kill it in exec, before any of its code runs: --version fails there too.
        if (outcome.signal == SIGSEGV) {
            // If even --version cannot run at this limit, the crash says nothing about the repair
            // and the step is skipped. If it can, the assertion below reports the signal as a
            // failure.
            const Outcome start = run_kelbrin({.args = {"--version"}, .cwd = dir.path(), .address_space_limit = limit});
            if (start.signal != 0 || start.exit_status == 127)
                continue;
        }
        ASSERT_EQ(outcome.signal, 0) << "at " << limit << " bytes: " << outcome.err;
        // Empty because every case passes -q, whether the run succeeds or not.
        EXPECT_EQ(outcome.out, "");
        if (outcome.exit_status == 0) {
            repaired = true;
            EXPECT_EQ(outcome.err, "");
            EXPECT_EQ(read_file(dir / c.out_when_done), std::string(1 << 20, 'x') + "\n");
            break;
        }
        // Counted so that the end of the test can tell whether a failing allocation was ever met;
        // without one the test would have shown nothing.
        ++out_of_memory;
        ASSERT_EQ(outcome.exit_status, 1) << "at " << limit << " bytes";
        ASSERT_EQ(outcome.err, "kelbrin: out of memory\n") << "at " << limit << " bytes";
        EXPECT_EQ(dir.entries(), before);
        // The batch case writes into "fixed", and a leftover there would not show in the listing
        // of the scratch directory.
        EXPECT_TRUE(fs::is_empty(dir / "fixed"));
        if (c.old_output) {
            EXPECT_EQ(read_file(dir / "out"), "old");
        }
    }
    EXPECT_TRUE(repaired) << "never ran to the end, even with 64 MiB";
    EXPECT_GT(out_of_memory, 0) << "no limit made an allocation fail";
#endif
}

// The three cases make a new file, replace one with -f, and write into a directory with -t, where
// the output takes the input's name.
INSTANTIATE_TEST_SUITE_P(
    Faults, OutOfMemory,
    testing::Values(MemoryCase{"new_output", {"-q", "in", "out"}, false, "out"},
                    MemoryCase{"replacing", {"-q", "-f", "in", "out"}, true, "out"},
                    MemoryCase{"batch", {"-q", "-t", "fixed", "in"}, false, "fixed/in"}),
    [](const auto& info) { return info.param.name; });

class Interrupted : public testing::TestWithParam<int> {};

// Feeding more than a pipe holds makes sure the run is busy reading when the signal comes. SIGKILL
// cannot be caught, so in that case no cleanup code can run, and the directory is clean only if
// the unfinished output never had a name there.
TEST_P(Interrupted, MidRunLeavesNothingAtTheOutputPath)
{
#ifndef KELBRIN_LINUX_EXTRAS
    if (GetParam() == SIGKILL)
        GTEST_SKIP() << "built without the Linux extras: a named temporary file outlives SIGKILL";
#endif
    ScratchDir dir;
    FifoFeed input(dir / "in");
    StartedRun run({.args = {"in", "out"}, .cwd = dir.path()});
    input.feed(more_than_a_pipe);
    ASSERT_EQ(kill(run.pid(), GetParam()), 0);
    const Outcome outcome = run.finish();
    // The run has to die of the signal itself, not turn it into an exit status, so that its parent
    // can see what ended it.
    EXPECT_EQ(outcome.signal, GetParam());
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"in"});
}

// sigabbrev_np, a glibc extension, gives the name without its prefix, such as INT for SIGINT.
INSTANTIATE_TEST_SUITE_P(Faults, Interrupted, testing::Values(SIGINT, SIGTERM, SIGHUP, SIGKILL),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
}  // namespace kelbrin

namespace kelbrin {
namespace {

using namespace testing_support;

// Eight runs are started before any is waited for, and the 3 MiB input gives them time to overlap.
// Five rounds raise the chance of meeting an unlucky order.
TEST(Races, OfRunsOnOneOutputExactlyOneWins)
{
    for (int round = 0; round < 5; ++round) {
        ScratchDir dir;
        std::string input;
        for (int i = 0; input.size() < (3 << 20); ++i)
            input += "line " + std::to_string(i) + "\r\n";
        write_file(dir / "in", input);
        std::vector<std::unique_ptr<StartedRun>> runs;
        for (int i = 0; i < 8; ++i)
            runs.push_back(std::make_unique<StartedRun>(Launch{.args = {"-q", "in", "out"}, .cwd = dir.path()}));
        int winners = 0;
        for (auto& run : runs) {
            const Outcome outcome = run->finish();
            if (outcome.exit_status == 0) {
                ++winners;
                EXPECT_EQ(outcome.err, "");
            } else {
                // A loser must get the ordinary refusal, whether it met the finished output early
                // or only at the end.
                EXPECT_EQ(outcome.exit_status, 1);
                EXPECT_EQ(outcome.err, no_overwrite_message);
            }
        }
        EXPECT_EQ(winners, 1);
        std::string repaired = input;
        // Each CR in this input belongs to a pair, so dropping them all gives the same bytes as
        // the repair.
        std::erase(repaired, '\r');
        EXPECT_TRUE(read_file(dir / "out") == repaired);
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in", "out"}));
    }
}

}  // namespace
}  // namespace kelbrin
