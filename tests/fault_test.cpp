// The real binary when things go wrong: full disk, a name taken during the
// run, interrupts. Each must end non-zero with nothing left behind.
#include "program.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace kelbrin {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

const std::string no_overwrite =
    "At this time, Kelbrin does not allow overwriting.\nTry a different outfile.\n"
    "Next release will have a commandline toggle for this.\n";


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

TEST(Faults, OutputThatAppearsDuringTheRunIsNotReplaced)
{
    ScratchDir dir;
    FifoFeed input(dir / "in");
    StartedRun run({.args = {"in", "out"}, .cwd = dir.path()});
    input.feed(more_than_a_pipe);
    write_file(dir / "out", "arrived meanwhile");
    input.feed(1000);
    input.close_writer();

    const Outcome outcome = run.finish();
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.out, banners);
    EXPECT_EQ(outcome.err, no_overwrite);
    EXPECT_EQ(read_file(dir / "out"), "arrived meanwhile");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in", "out"}));
}

class Interrupted : public testing::TestWithParam<int> {};

TEST_P(Interrupted, MidRunLeavesNothingAtTheOutputPath)
{
    ScratchDir dir;
    FifoFeed input(dir / "in");
    StartedRun run({.args = {"in", "out"}, .cwd = dir.path()});
    input.feed(more_than_a_pipe);
    ASSERT_EQ(kill(run.pid(), GetParam()), 0);
    const Outcome outcome = run.finish();
    EXPECT_EQ(outcome.signal, GetParam());
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"in"});
}

INSTANTIATE_TEST_SUITE_P(Faults, Interrupted, testing::Values(SIGINT, SIGTERM, SIGHUP, SIGKILL),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
}  // namespace kelbrin
