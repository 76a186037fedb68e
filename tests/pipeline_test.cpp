// Standard input and standard output as the classic run's files ("-"),
// end to end: where the texts go, what is refused, an early-closing reader.
#include "tests/program.h"
#include "tests/texts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace kelbrin {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

const std::string cooked_text = "one\r\ntwo\r\nthree\r\n";
const std::string repaired_text = "one\ntwo\nthree\n";
const std::string uncooked_2000 = std::string(2000, 'x');

struct PipeCase {
    const char* name;
    std::vector<std::string> args;
    std::string input;        // standard input, or the file "in"
    std::string out;          // standard output
    std::string err;          // standard error
    std::string file_out;     // what "out" holds afterwards ("" when it must not exist)
};

void PrintTo(const PipeCase& c, std::ostream* out) { *out << c.name; }

class Pipeline : public testing::TestWithParam<PipeCase> {};

TEST_P(Pipeline, DataAndTalkGoWhereTheyShould)
{
    ScratchDir dir;
    const PipeCase& c = GetParam();
    write_file(dir / "in", c.input);
    const Outcome outcome = run_kelbrin({.args = c.args, .cwd = dir.path(), .standard_input = c.input});
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.out, c.out);
    EXPECT_EQ(outcome.err, c.err);
    if (c.file_out.empty())
        EXPECT_FALSE(fs::exists(dir / "out"));
    else
        EXPECT_EQ(read_file(dir / "out"), c.file_out);
}

INSTANTIATE_TEST_SUITE_P(
    Cli, Pipeline,
    testing::Values(
        PipeCase{"stdin_to_file", {"-", "out"}, cooked_text, banners + count_line(3), "", repaired_text},
        PipeCase{"file_to_stdout", {"in", "-"}, cooked_text, repaired_text, banners + count_line(3), ""},
        PipeCase{"stdin_to_stdout", {"-", "-"}, cooked_text, repaired_text, banners + count_line(3), ""},
        PipeCase{"quiet", {"-q", "-", "-"}, cooked_text, repaired_text, "", ""},
        PipeCase{"warning_to_stderr", {"-", "-"}, uncooked_2000, uncooked_2000,
                 banners + count_line(0) + not_cooked_warning, ""},
        PipeCase{"warning_to_stdout_when_it_carries_no_data", {"-", "out"}, uncooked_2000,
                 banners + count_line(0) + not_cooked_warning, "", uncooked_2000}),
    [](const auto& info) { return info.param.name; });

TEST(Pipeline, ALoneDashIsTheClassicUsage)
{
    const Outcome outcome = run_kelbrin({.args = {"-"}, .standard_input = cooked_text});
    EXPECT_EQ(outcome.exit_status, 2);
    EXPECT_EQ(outcome.out, banners + "There weren't enough commandline parameters given.\nusage: kelbrin infile outfile\n");
}

// Reading standard input only when asked: a bare run still prints the usage.
TEST(Pipeline, NoArgumentsWithInputOnAPipeIsTheClassicUsage)
{
    const Outcome outcome = run_kelbrin({.args = {}, .standard_input = cooked_text});
    EXPECT_EQ(outcome.exit_status, 2);
    EXPECT_EQ(outcome.out, banners + "There weren't enough commandline parameters given.\nusage: kelbrin infile outfile\n");
    EXPECT_EQ(outcome.err, "");
}

TEST(Pipeline, TerminalAsStandardOutputIsRefused)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    const Outcome outcome = run_kelbrin({.args = {"-", "-"}, .stdout_fd = terminal, .standard_input = cooked_text});
    close(terminal);
    close(master);
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.err, banners + "kelbrin: standard output is a terminal: not writing repaired data there; "
                                     "redirect it or name an OUTFILE\n");
}

TEST(Pipeline, StandardInputToAnExistingFileIsRefused)
{
    ScratchDir dir;
    write_file(dir / "out", "keep me");
    const Outcome outcome = run_kelbrin({.args = {"-", "out"}, .cwd = dir.path(), .standard_input = cooked_text});
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.err, no_overwrite_message);
    EXPECT_EQ(read_file(dir / "out"), "keep me");
}

TEST(Pipeline, MissingInputToStandardOutput)
{
    ScratchDir dir;
    const Outcome outcome = run_kelbrin({.args = {"gone", "-"}, .cwd = dir.path()});
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, banners + missing_input_message);
}

// `kelbrin - - < in | head -c 10`: the reader goes away early; the run ends
// by SIGPIPE as any writer to a pipe does, saying nothing.
TEST(Pipeline, EarlyClosingReaderEndsQuietlyBySigpipe)
{
    ScratchDir dir;
    write_file(dir / "in", cooked(std::string(8 << 20, '\n')));
    const Outcome outcome = run_kelbrin(
        {.args = {"-", "-"},
         .cwd = dir.path(),
         .wrapper = {"bash", "-c", "\"$0\" \"$@\" < in 2>err | head -c 10 | wc -c; echo \"${PIPESTATUS[0]}\""}});
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.out, "10\n141\n");  // 128 + SIGPIPE
    EXPECT_EQ(read_file(dir / "err"), banners);
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"err", "in"}));
}

// Into a file, from a pipe that closes early: the writer side is the
// upstream's, and a run that is killed leaves no file behind.
TEST(Pipeline, InterruptedWhileReadingStandardInputLeavesNoFile)
{
    ScratchDir dir;
    FifoFeed feed(dir / "fifo");
    StartedRun run({.args = {"-q", "-", "out"},
                    .cwd = dir.path(),
                    .wrapper = {"bash", "-c", "exec \"$0\" \"$@\" < fifo"}});
    feed.feed(more_than_a_pipe);
    kill(run.pid(), SIGTERM);
    const Outcome outcome = run.finish();
    EXPECT_EQ(outcome.signal, SIGTERM);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"fifo"});
}

}  // namespace
}  // namespace kelbrin
