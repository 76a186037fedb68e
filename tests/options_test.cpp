// Options on the real binary: help, version, quiet, force, batch, progress.
#include "tests/program.h"
#include "tests/texts.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <algorithm>
#include <filesystem>
#include <linux/fs.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kelbrin {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// Runs the real program with chosen arguments and compares its exit status, its two output streams
// and the files it leaves with what is expected. The table-driven suites each pair a struct of
// arguments and expected results with one TEST_P body, so a new case is a new row. The other tests
// set up what a table cannot hold easily: signals, slow input, terminals and directory flags.
// Where files matter, a test fills its own ScratchDir before the run and checks the names in it
// afterwards, so a stray temporary file counts as a failure.
struct BadCommandLine {
    const char* name;
    std::vector<std::string> args;
    std::string hint;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in its reports,
// where it would otherwise dump the bytes of the struct. The other case types below do the same.
void PrintTo(const BadCommandLine& c, std::ostream* out) { *out << c.name; }

class BadCommandLines : public testing::TestWithParam<BadCommandLine> {};

// The whole of standard error must be the hint and one newline. The directory must still hold just
// "in", so a command line that is refused may not have created "out" first.
TEST_P(BadCommandLines, GetAOneLineHintAndStatus2)
{
    ScratchDir dir;
    write_file(dir / "in", "x");
    const Outcome outcome = run_kelbrin({.args = GetParam().args, .cwd = dir.path()});
    EXPECT_EQ(outcome.exit_status, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, GetParam().hint + "\n");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"in"});
}

// Shared by the rows whose count is malformed or out of range: "two", "-1", "257" (one past the
// upper limit) and an empty value. A -j with nothing after it gets the general hint about a
// missing argument instead.
const std::string jobs_hint = "kelbrin: -j needs a count of files at once, 1 to 256 (0: one per processor); try 'kelbrin --help'";

// In the cluster "-qz" the q is accepted and only the z is named in the hint. The rows with two
// target directories give the same "." twice, or an empty second one: it is the repetition that is
// refused, not a difference between the values.
INSTANTIATE_TEST_SUITE_P(
    Options, BadCommandLines,
    testing::Values(
        BadCommandLine{"unknown_long", {"--frobnicate", "in", "out"}, "kelbrin: unknown option '--frobnicate'; try 'kelbrin --help'"},
        BadCommandLine{"unknown_short", {"-x", "in", "out"}, "kelbrin: unknown option '-x'; try 'kelbrin --help'"},
        BadCommandLine{"unknown_in_cluster", {"-qz", "in", "out"}, "kelbrin: unknown option '-z'; try 'kelbrin --help'"},
        BadCommandLine{"missing_directory_short", {"in", "-t"}, "kelbrin: option '-t' needs an argument; try 'kelbrin --help'"},
        BadCommandLine{"missing_directory_long", {"in", "--target-directory"},
                       "kelbrin: option '--target-directory' needs an argument; try 'kelbrin --help'"},
        BadCommandLine{"argument_to_flag", {"--quiet=yes", "in", "out"}, "kelbrin: option '--quiet' takes no argument; try 'kelbrin --help'"},
        BadCommandLine{"batch_without_files", {"-q", "-t", "."}, "kelbrin: no FILE to repair into .; try 'kelbrin --help'"},
        BadCommandLine{"two_target_directories", {"-t", ".", "-t", ".", "in"}, "kelbrin: multiple target directories; try 'kelbrin --help'"},
        BadCommandLine{"two_target_directories_long_and_short", {"in", "--target-directory=.", "-qt", "."},
                       "kelbrin: multiple target directories; try 'kelbrin --help'"},
        BadCommandLine{"second_target_directory_empty", {"-t", ".", "-t", "", "in"},
                       "kelbrin: multiple target directories; try 'kelbrin --help'"},
        BadCommandLine{"jobs_not_a_count", {"-j", "two", "-t", ".", "in"}, jobs_hint},
        BadCommandLine{"jobs_negative", {"--jobs=-1", "--check", "in"}, jobs_hint},
        BadCommandLine{"jobs_too_many", {"-j257", "--check", "in"}, jobs_hint},
        BadCommandLine{"jobs_empty", {"--jobs=", "--check", "in"}, jobs_hint},
        BadCommandLine{"jobs_missing", {"in", "--check", "-j"}, "kelbrin: option '-j' needs an argument; try 'kelbrin --help'"},
        BadCommandLine{"jobs_in_place", {"-j", "2", "-i", "in"}, "kelbrin: -j goes with --check or -t; try 'kelbrin --help'"},
        BadCommandLine{"jobs_single", {"-j", "2", "in", "out"}, "kelbrin: -j goes with --check or -t; try 'kelbrin --help'"}),
    [](const auto& info) { return info.param.name; });

// The extra operand "ignored" shows that help wins over the rest of the command line: the status
// is 0 and not 2. The usage line must be the very first output, with no banner before it.
TEST(Options, HelpListsEveryOptionAndTheExitStatuses)
{
    for (const char* flag : {"-h", "--help"}) {
        const Outcome outcome = run_kelbrin({.args = {flag, "ignored"}});
        EXPECT_EQ(outcome.exit_status, 0);
        EXPECT_EQ(outcome.err, "");
        EXPECT_TRUE(outcome.out.starts_with("Usage: kelbrin [OPTION]... INFILE OUTFILE\n")) << outcome.out;
        // Every option cli/options.cpp takes, by its letter and its long name.
        for (const char* option : {"-c, --check", "-f, --force", "-g, --guided", "-q, --quiet",
                                   "-t, --target-directory=DIR", "-i, --in-place", "-n, --dry-run",
                                   "-p, --preserve-timestamps", "--backup[=SUFFIX]", "-r, -R, --recursive",
                                   "--replace-linked", "--any-verdict", "--changes", "-j, --jobs=N", "-h, --help", "-V, --version",
                                   "Exit status:", "  3  a file to leave alone", "  4  a file needs the guided",
                                   "  5  a file is damaged", "  6  with -g", "[-q] --check FILE..."})
            EXPECT_NE(outcome.out.find(option), std::string::npos) << option;
    }
}

// KELBRIN_VERSION is a macro set outside this code. The comparison is exact, so a banner or a
// second line of output would fail it.
TEST(Options, VersionComesFromTheProject)
{
    for (const char* flag : {"-V", "--version"}) {
        const Outcome outcome = run_kelbrin({.args = {flag}});
        EXPECT_EQ(outcome.exit_status, 0);
        EXPECT_EQ(outcome.out, std::string("kelbrin ") + KELBRIN_VERSION + "\n");
    }
}

// There is no field for standard output, as it must be empty in each row. What -q may not silence,
// the errors, is given in full in err.
struct QuietCase {
    const char* name;
    std::vector<std::string> args;
    int exit_status;
    std::string err;
};

void PrintTo(const QuietCase& c, std::ostream* out) { *out << c.name; }

class Quiet : public testing::TestWithParam<QuietCase> {};

// One directory serves all the rows: "taken" is there for the refusal and "sub" for the batch.
// Files left by the run are not checked here, only its status and its two streams.
TEST_P(Quiet, PrintsNothingButErrors)
{
    ScratchDir dir;
    write_file(dir / "in", std::string(5000, 'x') + "\r\n");  // would draw the warning
    write_file(dir / "taken", "old");
    fs::create_directory(dir / "sub");
    const Outcome outcome = run_kelbrin({.args = GetParam().args, .cwd = dir.path()});
    EXPECT_EQ(outcome.exit_status, GetParam().exit_status);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, GetParam().err);
}

// The row with --quiet after both file names needs options to be recognised after operands too,
// and not just in front of them.
INSTANTIATE_TEST_SUITE_P(
    Options, Quiet,
    testing::Values(QuietCase{"repair_with_warning", {"-q", "in", "out"}, 0, ""},
                    QuietCase{"option_after_the_files", {"in", "out", "--quiet"}, 0, ""},
                    QuietCase{"batch", {"-q", "-t", "sub", "in"}, 0, ""},
                    QuietCase{"refusal", {"-q", "in", "taken"}, 1,
                              no_overwrite_message},
                    QuietCase{"missing_input", {"-q", "nothing", "out"}, 1,
                              missing_input_message}),
    [](const auto& info) { return info.param.name; });

// Without the "--", "-in" would read as the two options -i and -n, and "-out" as a cluster
// starting with an unknown letter. After it both must be plain file names.
TEST(Options, DoubleDashEndsTheOptions)
{
    ScratchDir dir;
    write_file(dir / "-in", "a\r\nb");
    const Outcome outcome = run_kelbrin({.args = {"-q", "--", "-in", "-out"}, .cwd = dir.path()});
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(read_file(dir / "-out"), "a\nb");
}

// -f: what happens to a file already at the output path.
struct ForceCase {
    // The name becomes part of the test's name, so it may hold only letters, digits and
    // underscores and must differ from the others in the table.
    const char* name;
    void (*prepare)(const ScratchDir&);  // "in" holds "a\r\nb"; makes "out"
    // A limit on the size of files the run may write, standing in for a full disk. RLIM_INFINITY
    // means no limit.
    rlim_t file_size_limit;
    int exit_status;
    std::string err;
    std::string out_afterwards;  // the bytes at "out" after the run
};

void PrintTo(const ForceCase& c, std::ostream* out) { *out << c.name; }

// 300000 bytes is longer than the repaired input of 200003, so a run that wrote over the old file
// without cutting it short would leave a tail of "o" and fail the comparison.
void old_output(const ScratchDir& dir) { write_file(dir / "out", std::string(300000, 'o')); }
// With both links "out" leads to the input's own data, by a second name here and by a path in the
// next function. Replacing it would put the only copy of the input at risk.
void hard_link_to_input(const ScratchDir& dir) { fs::create_hard_link(dir / "in", dir / "out"); }
void symlink_to_input(const ScratchDir& dir) { fs::create_symlink("in", dir / "out"); }
// "nowhere" is not created, so there is no file behind the link to protect and it may be replaced.
void dangling_symlink(const ScratchDir& dir) { fs::create_symlink("nowhere", dir / "out"); }
void no_output(const ScratchDir&) {}

class Force : public testing::TestWithParam<ForceCase> {};

// Two things must hold in every row, success or not: the input keeps its bytes, and the directory
// ends with exactly "in" and "out".
TEST_P(Force, ReplacesOnlyAfterASuccessfulRepair)
{
    const ForceCase& c = GetParam();
    ScratchDir dir;
    // 200004 bytes: the four of "a\r\nb" and the filler. The repair drops one CR, and the 200003
    // left are well over the 65536 byte limit of the row that runs out of room, so the write fails
    // part of the way through.
    const std::string input = "a\r\nb" + std::string(200000, 'i');
    write_file(dir / "in", input);
    c.prepare(dir);
    const auto before = dir.entries();

    const Outcome outcome = run_kelbrin(
        {.args = {"-q", "--force", "in", "out"}, .cwd = dir.path(), .file_size_limit = c.file_size_limit});

    EXPECT_EQ(outcome.exit_status, c.exit_status);
    EXPECT_EQ(outcome.err, c.err);
    // Reading "out" follows a link, so the rows that refuse a link expect the unrepaired input
    // here. Comparing inside EXPECT_TRUE keeps a failure from printing hundreds of thousands of
    // bytes.
    EXPECT_TRUE(read_file(dir / "out") == c.out_afterwards);
    EXPECT_TRUE(read_file(dir / "in") == input);
    const std::vector<std::string> entries_after = dir.entries();
    EXPECT_EQ(entries_after, (std::vector<std::string>{"in", "out"}));
}

const std::string repaired_input = "a\nb" + std::string(200000, 'i');

// The row that fills the disk expects an ordinary error with status 1. Going over the limit also
// raises SIGXFSZ, which kills a process by default, so that signal has to be ignored for the row
// to pass. Its last field is the old file, whole, which rules out writing straight into "out".
INSTANTIATE_TEST_SUITE_P(
    Options, Force,
    testing::Values(
        ForceCase{"replaces_an_old_file", old_output, RLIM_INFINITY, 0, "", repaired_input},
        ForceCase{"writes_a_new_file", no_output, RLIM_INFINITY, 0, "", repaired_input},
        ForceCase{"replaces_a_dangling_symlink", dangling_symlink, RLIM_INFINITY, 0, "", repaired_input},
        ForceCase{"keeps_the_old_file_when_the_disk_fills", old_output, 64 * 1024, 1,
                  "kelbrin: out: File too large\n", std::string(300000, 'o')},
        ForceCase{"refuses_a_hard_link_to_the_input", hard_link_to_input, RLIM_INFINITY, 1,
                  "kelbrin: out: is the input file itself; not replacing it\n", "a\r\nb" + std::string(200000, 'i')},
        ForceCase{"refuses_a_symlink_to_the_input", symlink_to_input, RLIM_INFINITY, 1,
                  "kelbrin: out: is the input file itself; not replacing it\n", "a\r\nb" + std::string(200000, 'i')}),
    [](const auto& info) { return info.param.name; });

// A directory at the output path must not be taken as a place to put the file into: it has to stay
// empty. A FIFO has to be refused before it is opened for writing, since a blocking open would
// wait for a reader that does not come.
TEST(Force, RefusesADirectoryAndSpecialFiles)
{
    ScratchDir dir;
    write_file(dir / "in", "x");
    fs::create_directory(dir / "out");
    Outcome outcome = run_kelbrin({.args = {"-f", "in", "out"}, .cwd = dir.path()});
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.err, "kelbrin: out: Is a directory\n");
    EXPECT_TRUE(fs::is_empty(dir / "out"));

    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    outcome = run_kelbrin({.args = {"-f", "in", "fifo"}, .cwd = dir.path()});
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.err, "kelbrin: fifo: is not a regular file; not replacing it\n");
    EXPECT_TRUE(fs::is_fifo(dir / "fifo"));
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"fifo", "in", "out"}));
}

// -f and a symbolic link at the output path: the link would be replaced by a
// plain file, so what it leads to decides.
struct LinkedOutput {
    // Like the other names, this one ends up in the test's name. The row's preparation runs before
    // the link is made, so target may name something that prepare has just created.
    const char* name;
    void (*prepare)(const ScratchDir&);  // makes what "out" will point to
    std::string target;                  // where "out" points
    std::string err;                     // empty: replaced
};

void PrintTo(const LinkedOutput& c, std::ostream* out) { *out << c.name; }

// For targets that exist already outside the scratch directory, such as /dev/null.
void nothing_more(const ScratchDir&) {}
// ASSERT_EQ needs a function returning void. When it fails it leaves only this function, and the
// test that called it goes on.
void make_fifo(const ScratchDir& dir) { ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0); }
// The helper is called by its full name because this function has the same name and hides it.
void make_socket(const ScratchDir& dir) { testing_support::make_socket(dir / "sock"); }
// Makes a chain of two links, "out" to "null" to /dev/null. A check that looked only one step
// along would find another link and not the device.
void make_link_to_device(const ScratchDir& dir) { fs::create_symlink("/dev/null", dir / "null"); }
void make_directory(const ScratchDir& dir) { fs::create_directory(dir / "sub"); }
void make_regular(const ScratchDir& dir) { write_file(dir / "other", "other"); }

class ForceThroughALink : public testing::TestWithParam<LinkedOutput> {};

// The program must judge the file at the end of the link, but replace the link itself. A refused
// link has to survive with its target unchanged.
TEST_P(ForceThroughALink, ReplacesALinkOnlyWhenItLeadsToARegularFile)
{
    const LinkedOutput& c = GetParam();
    ScratchDir dir;
    write_file(dir / "in", "a\r\nb");
    c.prepare(dir);
    fs::create_symlink(c.target, dir / "out");
    // Taken after the link is made. The names must be the same after the run in both outcomes,
    // since a replacement reuses the name "out".
    const auto before = dir.entries();

    const Outcome outcome = run_kelbrin({.args = {"-q", "-f", "in", "out"}, .cwd = dir.path()});

    EXPECT_EQ(dir.entries(), before);
    // Only the "regular_file" row has an empty err, and it is also the one that creates "other",
    // so reading that file here is possible.
    if (c.err.empty()) {
        EXPECT_EQ(outcome.exit_status, 0);
        EXPECT_EQ(outcome.err, "");
        EXPECT_FALSE(fs::is_symlink(dir / "out"));
        EXPECT_EQ(read_file(dir / "out"), "a\nb");
        // Unchanged contents show that the repair went to a new plain file at "out" and was not
        // written through the link.
        EXPECT_EQ(read_file(dir / "other"), "other");
        return;
    }
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.err, c.err);
    // An assertion and not an expectation, as read_symlink throws when the path is not a link.
    ASSERT_TRUE(fs::is_symlink(dir / "out"));
    EXPECT_EQ(fs::read_symlink(dir / "out"), c.target);
}

const std::string not_replacing_special = "kelbrin: out: is not a regular file; not replacing it\n";

INSTANTIATE_TEST_SUITE_P(
    Options, ForceThroughALink,
    testing::Values(LinkedOutput{"character_device", nothing_more, "/dev/null", not_replacing_special},
                    LinkedOutput{"standard_input", nothing_more, "/dev/stdin", not_replacing_special},
                    LinkedOutput{"fifo", make_fifo, "fifo", not_replacing_special},
                    LinkedOutput{"socket", make_socket, "sock", not_replacing_special},
                    LinkedOutput{"link_to_a_device", make_link_to_device, "null", not_replacing_special},
                    LinkedOutput{"directory", make_directory, "sub", "kelbrin: out: Is a directory\n"},
                    LinkedOutput{"regular_file", make_regular, "other", ""}),
    [](const auto& info) { return info.param.name; });

// A directory marked append-only (chattr +a) for as long as it lives.
class AppendOnlyDirectory {
public:
    // The mark may well fail, for want of privilege or of support in the file system. That is
    // remembered and not thrown, so a test can ask marked() and skip.
    explicit AppendOnlyDirectory(const fs::path& path) : path_(path) { marked_ = set_append_only(true); }
    // Names in an append-only directory cannot be removed or renamed, so the mark has to go before
    // anyone can delete the contents. It is taken off only if this object put it on.
    ~AppendOnlyDirectory()
    {
        if (marked_)
            set_append_only(false);
    }
    bool marked() const { return marked_; }

private:
    // Reads the flags, changes the one bit and writes the rest back as they were. Each step runs
    // only if the one before it succeeded: a failed open or read leads to false without setting
    // anything. The descriptor is closed on either path.
    bool set_append_only(bool on)
    {
        const int fd = open(path_.c_str(), O_RDONLY | O_DIRECTORY);
        int flags = 0;
        bool done = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? flags | FS_APPEND_FL : flags & ~FS_APPEND_FL;
        done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        if (fd >= 0)
            close(fd);
        return done;
    }
    fs::path path_;
    bool marked_ = false;
};

TEST(Force, RefusedInAnAppendOnlyDirectoryBeforeReading)
{
    ScratchDir dir;
    write_file(dir / "in", "a\r\nb");
    fs::create_directory(dir / "log");
    write_file(dir / "log" / "old", "old");
#ifndef KELBRIN_LINUX_EXTRAS
    GTEST_SKIP() << "built without the Linux extras, which tell an append-only directory";
#endif
    // Declared after dir, so it is destroyed first and the flag is off again by the time dir goes.
    // Swapping the two would leave "log" marked while the scratch directory is being torn down.
    AppendOnlyDirectory append_only(dir / "log");
    if (!append_only.marked())
        GTEST_SKIP() << "cannot mark a directory append-only here (needs CAP_LINUX_IMMUTABLE and a file system that has the flag)";
    // With -f both a name that exists and a fresh one must be refused with the same error. The
    // listing must still be just "old", which also shows that no temporary file was left in a
    // directory where it could not be deleted.
    for (const char* name : {"old", "new"}) {
        const std::string out = std::string("log/") + name;
        const Outcome outcome = run_kelbrin({.args = {"-q", "-f", "in", out}, .cwd = dir.path()});
        EXPECT_EQ(outcome.exit_status, 1);
        EXPECT_EQ(outcome.err, "kelbrin: " + out + ": Operation not permitted\n");
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir / "log"))
            names.push_back(entry.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"old"});
        EXPECT_EQ(read_file(dir / "log" / "old"), "old");
    }
    // Without -f a new file only takes a new name, which the directory allows.
    const Outcome outcome = run_kelbrin({.args = {"-q", "in", "log/new"}, .cwd = dir.path()});
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(read_file(dir / "log" / "new"), "a\nb");
}

// The old file may be replaced only by a complete repair, so one cut off in the middle must leave
// "old" and no third name behind.
TEST(Force, InterruptedRunKeepsTheOldFile)
{
    ScratchDir dir;
    write_file(dir / "out", "old");
    FifoFeed input(dir / "in");
    StartedRun run({.args = {"-f", "in", "out"}, .cwd = dir.path()});
    // The writing end is not closed before the signal is sent, so the run cannot have seen the end
    // of its input and is interrupted with the repair unfinished.
    input.feed(more_than_a_pipe);
    ASSERT_EQ(kill(run.pid(), SIGINT), 0);
    // The run must end by the signal itself and not by an ordinary exit with a status, so that
    // whoever started it can tell that it was interrupted.
    EXPECT_EQ(run.finish().signal, SIGINT);
    EXPECT_EQ(read_file(dir / "out"), "old");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in", "out"}));
}

// GoogleTest builds a new fixture for each TEST_F, so every test starts from these files in a
// directory of its own. The CR LF pairs give the counts expected later: two in one.mp3, one in
// two.mp3, none in plain.mp3.
class Batch : public testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directory(dir / "fixed");
        fs::create_directory(dir / "other");
        write_file(dir / "one.mp3", "1\r\n1\r\n");
        write_file(dir / "two.mp3", "2\r\n");
        // Shares its last name with one.mp3 above, so in a batch both would be written to
        // fixed/one.mp3.
        write_file(dir / "other" / "one.mp3", "second one\r\n");
        write_file(dir / "plain.mp3", std::string(3000, 'p'));  // draws the warning
        write_file(dir / "fixed" / "taken.mp3", "old");
        write_file(dir / "taken.mp3", "new\r\n");
    }
    ScratchDir dir;
};

// A failure must not stop the batch: two.mp3 comes last, after three failures, and is still
// repaired. One failure is enough for status 1. The totals follow from the operands: one, plain
// and two are repaired with 2 + 0 + 1 = 3 spots, while missing, taken and other/one fail.
TEST_F(Batch, RepairsWhatItCanAndReportsTheRest)
{
    const Outcome outcome = run_kelbrin(
        {.args = {"-t", "fixed", "one.mp3", "missing.mp3", "taken.mp3", "other/one.mp3", "plain.mp3", "two.mp3"},
         .cwd = dir.path()});

    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.out, banners +
                               "one.mp3: fixed 2 drunk spots.\n"
                               "plain.mp3: fixed 0 drunk spots.\n" +
                               not_cooked_warning +
                               "two.mp3: fixed 1 drunk spots.\n"
                               "Files repaired: 3, failed: 3; drunk spots in all: 3.\n");
    EXPECT_EQ(outcome.err,
              "kelbrin: missing.mp3: No such file or directory\n"
              "kelbrin: fixed/taken.mp3: already exists; not overwriting it (-f replaces it)\n"
              "kelbrin: fixed/one.mp3: written already in this run; not overwriting it\n");
    // These are the bytes of the first one.mp3. The later file of the same name was refused and
    // did not win.
    EXPECT_EQ(read_file(dir / "fixed" / "one.mp3"), "1\n1\n");
    EXPECT_EQ(read_file(dir / "fixed" / "two.mp3"), "2\n");
    EXPECT_EQ(read_file(dir / "fixed" / "taken.mp3"), "old");
    EXPECT_EQ(read_file(dir / "fixed" / "plain.mp3"), std::string(3000, 'p'));
    const std::vector<std::string> written = {"one.mp3", "plain.mp3", "taken.mp3", "two.mp3"};
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir / "fixed"))
        names.push_back(entry.path().filename().string());
    // A directory iterator gives names in no set order, so they are sorted before being compared
    // with the sorted list.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, written);
}

// The option lifts the protection of files from before the run, as with taken.mp3, but not of
// those the run wrote itself. Otherwise the second one.mp3 would silently destroy the repair of
// the first.
TEST_F(Batch, ForceReplacesButNeverWritesOneNameTwice)
{
    const Outcome outcome = run_kelbrin(
        {.args = {"-q", "-f", "-t", "fixed", "taken.mp3", "one.mp3", "other/one.mp3"}, .cwd = dir.path()});
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.err, "kelbrin: fixed/one.mp3: written already in this run; not overwriting it\n");
    EXPECT_EQ(read_file(dir / "fixed" / "taken.mp3"), "new\n");
    EXPECT_EQ(read_file(dir / "fixed" / "one.mp3"), "1\n1\n");
}

TEST_F(Batch, AllGoodExitsZero)
{
    const Outcome outcome = run_kelbrin({.args = {"one.mp3", "two.mp3", "--target-directory=fixed"}, .cwd = dir.path()});
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(outcome.out.ends_with("Files repaired: 2, failed: 0; drunk spots in all: 3.\n"));
}

// The banners alone on standard output mean that the target is checked before any file is tried:
// there is no line for two.mp3 and no summary.
TEST_F(Batch, TargetMustBeADirectory)
{
    for (const char* target : {"nowhere", "one.mp3"}) {
        const Outcome outcome = run_kelbrin({.args = {"-t", target, "two.mp3"}, .cwd = dir.path()});
        EXPECT_EQ(outcome.exit_status, 1);
        EXPECT_EQ(outcome.out, banners);
        // The wanted reason follows from the fixture: one.mp3 exists but is a file, hence "Not a
        // directory", while "nowhere" does not exist at all.
        EXPECT_EQ(outcome.err, std::string("kelbrin: ") + target + ": " +
                                   (fs::exists(dir / target) ? "Not a directory" : "No such file or directory") + "\n");
    }
}

// `-t "$DIR"` with DIR unset: the files must not be taken for INFILE OUTFILE.
struct EmptyTargetCase {
    const char* name;
    std::vector<std::string> args;
    std::string out;
};

void PrintTo(const EmptyTargetCase& c, std::ostream* out) { *out << c.name; }

class EmptyTargetDirectory : public testing::TestWithParam<EmptyTargetCase> {};

// Each input is read back, and the list of names must be the same as before. If the empty target
// were dropped, "-f a.mp3 b.mp3" could overwrite b.mp3 and the row with new.mp3 would create a
// file.
TEST_P(EmptyTargetDirectory, IsAnErrorAndNothingIsWritten)
{
    ScratchDir dir;
    write_file(dir / "a.mp3", "a\r\n");
    write_file(dir / "b.mp3", "b\r\n");
    write_file(dir / "c.mp3", "c\r\n");
    const Outcome outcome = run_kelbrin({.args = GetParam().args, .cwd = dir.path()});
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.out, GetParam().out);
    EXPECT_EQ(outcome.err, "kelbrin: target directory '': No such file or directory\n");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a.mp3", "b.mp3", "c.mp3"}));
    EXPECT_EQ(read_file(dir / "a.mp3"), "a\r\n");
    EXPECT_EQ(read_file(dir / "b.mp3"), "b\r\n");
    EXPECT_EQ(read_file(dir / "c.mp3"), "c\r\n");
}

// The row without files has status 1 for the bad target, where the same command with "." as target
// has status 2 for having no FILE. So the empty directory must be reported first.
INSTANTIATE_TEST_SUITE_P(
    Options, EmptyTargetDirectory,
    testing::Values(EmptyTargetCase{"short_forced", {"-f", "-t", "", "a.mp3", "b.mp3", "c.mp3"}, banners},
                    EmptyTargetCase{"long", {"--target-directory=", "a.mp3", "b.mp3"}, banners},
                    EmptyTargetCase{"quiet_new_output", {"-q", "-t", "", "a.mp3", "new.mp3"}, ""},
                    EmptyTargetCase{"no_files", {"-t", ""}, banners}),
    [](const auto& info) { return info.param.name; });

// A directory given as a FILE is the input's fault, whatever is in DIR.
struct DirectoryFile {
    const char* name;
    std::vector<std::string> args;
    std::string err;
};

void PrintTo(const DirectoryFile& c, std::ostream* out) { *out << c.name; }

class BatchDirectoryAsFile : public testing::TestWithParam<DirectoryFile> {};

// The file fixed/other is there as a trap: a run that looked at the output path first would
// complain that it already exists, or with -f try to replace it. The error must name the input
// instead, and the file must keep its contents.
TEST_P(BatchDirectoryAsFile, IsReportedAsSuch)
{
    ScratchDir dir;
    fs::create_directory(dir / "fixed");
    fs::create_directory(dir / "other");
    write_file(dir / "fixed" / "other", "keep");
    const Outcome outcome = run_kelbrin({.args = GetParam().args, .cwd = dir.path()});
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.out, banners + "Files repaired: 0, failed: 1; drunk spots in all: 0.\n");
    EXPECT_EQ(outcome.err, GetParam().err);
    EXPECT_EQ(read_file(dir / "fixed" / "other"), "keep");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"fixed", "other"}));
    EXPECT_TRUE(fs::is_empty(dir / "other"));
}

// The messages repeat the operand as it was typed, with its slash. The part after the last slash
// is empty, so such an operand gives no usable name inside the target.
INSTANTIATE_TEST_SUITE_P(
    Options, BatchDirectoryAsFile,
    testing::Values(DirectoryFile{"trailing_slash", {"-t", "fixed", "other/"}, "kelbrin: other/: Is a directory\n"},
                    DirectoryFile{"trailing_slash_forced", {"-f", "-t", "fixed", "other/"}, "kelbrin: other/: Is a directory\n"},
                    DirectoryFile{"name_taken_in_dir", {"-t", "fixed", "other"}, "kelbrin: other: Is a directory\n"},
                    DirectoryFile{"name_taken_in_dir_forced", {"-f", "-t", "fixed", "other"}, "kelbrin: other: Is a directory\n"},
                    DirectoryFile{"the_target_itself", {"-t", "fixed", "fixed/"}, "kelbrin: fixed/: Is a directory\n"}),
    [](const auto& info) { return info.param.name; });

// A run of a bit more than a second: a FIFO fed in pieces.
void feed_slowly(FifoFeed& input)
{
    // Eight pieces of 1 MiB with a pause of 200 ms after each make 8 MiB in at least 1.6 seconds.
    for (int piece = 0; piece < 8; ++piece) {
        input.feed(1 << 20, 'x');
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    // Gives the run the end of its input. Without it the run would go on waiting and finish()
    // would not return.
    input.close_writer();
}

// Standard error is a pipe here, and it must carry nothing at all even though the run is long
// enough for progress to be shown.
TEST(Progress, NeverWhenStandardErrorIsNotATerminal)
{
    ScratchDir dir;
    FifoFeed input(dir / "in");
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    StartedRun run({.args = {"in", "out"}, .cwd = dir.path(), .stderr_fd = pipe_ends[1]});
    // The test's own copy of the writing end has to go. While it is open the pipe has no end, and
    // the read below would block instead of returning 0.
    close(pipe_ends[1]);
    feed_slowly(input);
    const Outcome outcome = run.finish();
    char buffer[256];
    EXPECT_EQ(read(pipe_ends[0], buffer, sizeof buffer), 0) << "something was written to standard error";
    close(pipe_ends[0]);
    EXPECT_EQ(outcome.exit_status, 0);
}

// A pseudo-terminal takes the place of the user's: the run writes to device, and what it showed is
// read back from terminal.
TEST(Progress, ShownAndErasedOnATerminal)
{
    ScratchDir dir;
    FifoFeed input(dir / "in");
    int terminal = -1;
    int device = -1;
    ASSERT_EQ(openpty(&terminal, &device, nullptr, nullptr, nullptr), 0);
    StartedRun run({.args = {"in", "out"}, .cwd = dir.path(), .stderr_fd = device});
    close(device);
    feed_slowly(input);
    const Outcome outcome = run.finish();
    std::string shown;
    char buffer[4096];
    // Once the output is used up the read must fail and not wait. It then gives -1, whether
    // because nothing more is there or because the other side is closed, and the loop ends.
    fcntl(terminal, F_SETFL, O_NONBLOCK);
    for (ssize_t got; (got = read(terminal, buffer, sizeof buffer)) > 0;)
        shown.append(buffer, static_cast<std::size_t>(got));
    close(terminal);
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_NE(shown.find("in: "), std::string::npos) << shown;
    EXPECT_NE(shown.find(" MiB, "), std::string::npos) << shown;
    EXPECT_NE(shown.find("MiB/s"), std::string::npos) << shown;
    // A carriage return goes back to the first column and the escape sequence clears the line from
    // there. They must be the last bytes, or a piece of the progress line would stay on the
    // screen.
    EXPECT_TRUE(shown.ends_with("\r\033[K")) << "the line is not erased at the end";
}

// The same slow run on a terminal as in the test before, so that -q is the only reason for the
// silence.
TEST(Progress, QuietMeansNoProgressEvenOnATerminal)
{
    ScratchDir dir;
    FifoFeed input(dir / "in");
    int terminal = -1;
    int device = -1;
    ASSERT_EQ(openpty(&terminal, &device, nullptr, nullptr, nullptr), 0);
    StartedRun run({.args = {"-q", "in", "out"}, .cwd = dir.path(), .stderr_fd = device});
    close(device);
    feed_slowly(input);
    EXPECT_EQ(run.finish().exit_status, 0);
    char buffer[256];
    fcntl(terminal, F_SETFL, O_NONBLOCK);
    // Zero or -1 both mean that there was nothing to read. A positive count would be progress or
    // other text that -q should have held back.
    EXPECT_LE(read(terminal, buffer, sizeof buffer), 0);
    close(terminal);
}

}  // namespace
}  // namespace kelbrin
