// The real binary on real files: exact texts, exit statuses and bytes.
#include "tests/program.h"
#include "tests/texts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace kelbrin {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// Holds one command line that is too short to run. `args` is what follows the program name, and
// `name` becomes the test's suffix.
struct UsageCase {
    const char* name;
    std::vector<std::string> args;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of UsageCase. Without it a failing case would be shown as raw bytes.
void PrintTo(const UsageCase& c, std::ostream* out) { *out << c.name; }

class Usage : public testing::TestWithParam<UsageCase> {};

// Runs in an empty directory, so a file created by mistake shows up in the final check of its
// entries.
TEST_P(Usage, TooFewArgumentsPrintUsageAndTouchNothing)
{
    ScratchDir dir;
    // The unusual argv0 proves that the usage line repeats the name the program was called by
    // instead of a fixed one.
    const Outcome outcome = run_kelbrin({.args = GetParam().args, .cwd = dir.path(), .argv0 = "./my-kelbrin"});
    EXPECT_EQ(outcome.exit_status, 2);
    // The complaint and the usage line belong on standard output, after the banners; standard
    // error has to stay empty.
    EXPECT_EQ(outcome.out, banners +
                               "There weren't enough commandline parameters given.\n"
                               "usage: ./my-kelbrin infile outfile\n");
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(dir.entries().empty());
}

// The lambda turns the case name into part of the test name, so names must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cli, Usage,
                         testing::Values(UsageCase{"none", {}}, UsageCase{"one", {"in.mp3"}}),
                         [](const auto& info) { return info.param.name; });

// One run that must end with status 1. `prepare` fills the scratch directory, `in` and `out` are
// passed as the two arguments, and `message` is the whole of standard error, not a part of it.
struct Refusal {
    const char* name;
    void (*prepare)(const ScratchDir&);  // makes "in" and "out" as the case needs
    std::string in;
    std::string out;
    std::string message;
};

// The content holds a CR LF pair, so there is something to repair and only the refusal keeps an
// output from being made.
void input_only(const ScratchDir& dir) { write_file(dir / "in", "a\r\nb"); }
// The test below compares the file with this same text after the run, so the two strings have to
// change together.
void output_only(const ScratchDir& dir) { write_file(dir / "out", "keep me"); }
void both(const ScratchDir& dir)
{
    input_only(dir);
    output_only(dir);
}
// The link's target does not exist, so a check that follows links would find nothing at "out". The
// name is taken all the same, and the run has to refuse it.
void dangling_output(const ScratchDir& dir)
{
    input_only(dir);
    fs::create_symlink("nowhere", dir / "out");
}
void directory_output(const ScratchDir& dir)
{
    input_only(dir);
    fs::create_directory(dir / "out");
}
void unreadable_output(const ScratchDir& dir)
{
    input_only(dir);
    // A symlink loop cannot be opened for reading, even by root.
    fs::create_symlink("out", dir / "out");
}

// A link to itself makes the open fail with ELOOP, which gives the "Too many levels of symbolic
// links" text in the table.
void input_loop(const ScratchDir& dir) { fs::create_symlink("in", dir / "in"); }
// Opening a socket file fails with ENXIO, hence "No such device or address" in the table.
void input_socket(const ScratchDir& dir) { make_socket(dir / "in"); }

void PrintTo(const Refusal& c, std::ostream* out) { *out << c.name; }

class Refusals : public testing::TestWithParam<Refusal> {};

// Prepares the directory, notes its entries, runs the program and compares. The snapshot has to
// come after `prepare` and before the run, or it would not show what the run itself changed.
TEST_P(Refusals, EndTheRunWithTheirMessageAndChangeNothing)
{
    const Refusal& refusal = GetParam();
    ScratchDir dir;
    refusal.prepare(dir);
    const auto before = dir.entries();
    // symlink_status looks at the link itself. Following it would throw for the case where "out"
    // is a symlink loop, and the content check below is meant for a real file only.
    const bool had_output_file = fs::is_regular_file(fs::symlink_status(dir / "out"));

    const Outcome outcome = run_kelbrin({.args = {refusal.in, refusal.out}, .cwd = dir.path()});

    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.out, banners);
    EXPECT_EQ(outcome.err, refusal.message);
    // Catches files added or removed; an existing output with altered content is caught by the
    // comparison that follows.
    EXPECT_EQ(dir.entries(), before);
    if (had_output_file) {
        EXPECT_EQ(read_file(dir / "out"), "keep me");
    }
}

// The table also fixes which complaint wins: with the input missing and the output present, only
// the missing input is reported. A directory as input gets its reason alone, while a loop, a
// socket or an overlong name gets the missing-input message first and then the reason. Naming the
// input as the output counts as an existing output. The 300-letter name is over the 255 bytes that
// common Linux file systems allow.
INSTANTIATE_TEST_SUITE_P(
    Cli, Refusals,
    testing::Values(Refusal{"missing_input", output_only, "in", "new", missing_input_message},
                    Refusal{"existing_output", both, "in", "out", no_overwrite_message},
                    Refusal{"missing_input_and_existing_output", output_only, "in", "out", missing_input_message},
                    Refusal{"input_is_output", input_only, "in", "in", no_overwrite_message},
                    Refusal{"dangling_symlink_output", dangling_output, "in", "out", no_overwrite_message},
                    Refusal{"symlink_loop_output", unreadable_output, "in", "out", no_overwrite_message},
                    Refusal{"directory_output", directory_output, "in", "out", no_overwrite_message},
                    Refusal{"directory_input", output_only, ".", "new", "kelbrin: .: Is a directory\n"},
                    Refusal{"directory_input_and_existing_output", output_only, ".", "out", "kelbrin: .: Is a directory\n"},
                    Refusal{"input_symlink_loop", input_loop, "in", "new",
                            missing_input_message + "kelbrin: in: Too many levels of symbolic links\n"},
                    Refusal{"input_socket", input_socket, "in", "new",
                            missing_input_message + "kelbrin: in: No such device or address\n"},
                    Refusal{"input_through_a_file", output_only, "out/in", "new",
                            missing_input_message + "kelbrin: out/in: Not a directory\n"},
                    Refusal{"input_name_too_long", output_only, std::string(300, 'i'), "new",
                            missing_input_message + "kelbrin: " + std::string(300, 'i') + ": File name too long\n"},
                    Refusal{"output_directory_missing", input_only, "in", "no/such/out",
                            "kelbrin: no/such/out: No such file or directory\n"},
                    Refusal{"output_path_through_a_file", input_only, "in", "in/out",
                            "kelbrin: in/out: Not a directory\n"}),
    [](const auto& info) { return info.param.name; });

// A plain TEST beside the parameterised suite of the same name: the latter is registered as
// Cli/Refusals, so the two do not clash.
TEST(Refusals, UnreadableInputGetsTheReasonToo)
{
    ScratchDir dir;
    fs::permissions(dir.path(), fs::perms::all);  // open to whomever the run is
    write_file(dir / "in", "x");
    // With no permission bits the open fails with EACCES, but only for an ordinary user; root
    // would read the file anyway, which is why the run below is made as nobody.
    fs::permissions(dir / "in", fs::perms::none);
    // The second round shows that -q does not silence the error text.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"in", "out"}, {"-q", "in", "out"}}) {
        const Outcome outcome = run_kelbrin({.args = args, .cwd = dir.path(), .as_nobody = true});
        EXPECT_EQ(outcome.exit_status, 1);
        EXPECT_EQ(outcome.err, missing_input_message + "kelbrin: in: Permission denied\n");
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"in"});
    }
}

// A new file that cannot be made in a read-only directory: the directory
// is named, in every mode that makes one.
TEST(Refusals, ReadOnlyDirectoryIsNamedAsTheDirectory)
{
    ScratchDir dir;
    // The scratch directory itself is opened to everyone, so "shut" is the only place where the
    // run as nobody can be turned away.
    fs::permissions(dir.path(), fs::perms::all);
    write_file(dir / "in.mp3", "a\r\nb\r\n");
    fs::create_directory(dir / "shut");
    // Mode 0555: the directory can be listed and searched but not written. Looking up a name in it
    // works, and only making a new file fails.
    fs::permissions(dir / "shut", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The same directory is reached in two ways, as part of the output path and as the argument of
    // -t, and both must give the same text.
    for (const Case& c : {Case{{"-q", "in.mp3", "shut/out.mp3"}, "kelbrin: shut: Permission denied\n"},
                          Case{{"-q", "-t", "shut", "in.mp3"}, "kelbrin: shut: Permission denied\n"}}) {
        const Outcome outcome = run_kelbrin({.args = c.args, .cwd = dir.path(), .as_nobody = true});
        // args[1] is "in.mp3" in the first case and "-t" in the second, enough to tell which one
        // failed.
        EXPECT_EQ(outcome.exit_status, 1) << c.args[1];
        EXPECT_EQ(outcome.err, c.err) << c.args[1];
        EXPECT_TRUE(fs::is_empty(dir / "shut"));
    }
}

// An output name that cannot be given must stop the run before it reads:
// the input here never ends, and the file size limit would end a run that
// started writing with another message.
struct BadOutputName {
    const char* name;
    // Passed on unchanged as the second argument, even when it is the empty string.
    std::string out;
    std::string err;
};

void PrintTo(const BadOutputName& c, std::ostream* out) { *out << c.name; }

class BadOutputNames : public testing::TestWithParam<BadOutputName> {};

// Each name is tried without and with -f, since permission to overwrite cannot make an impossible
// name usable and must not change the message.
TEST_P(BadOutputNames, AreRefusedBeforeReading)
{
    ScratchDir dir;
    // "d" has to exist, or the overlong name inside it would fail for a missing directory instead
    // of for its length.
    fs::create_directory(dir / "d");
    for (const bool force : {false, true}) {
        std::vector<std::string> args = {"/dev/zero", GetParam().out};
        if (force)
            args.insert(args.begin(), "-f");
        // The limit is 1 MiB. A run that began to copy the endless input would hit it and report
        // "File too large" instead of the expected reason.
        const Outcome outcome = run_kelbrin({.args = args, .cwd = dir.path(), .file_size_limit = 1 << 20});
        EXPECT_EQ(outcome.exit_status, 1);
        EXPECT_EQ(outcome.out, banners);
        EXPECT_EQ(outcome.err, GetParam().err);
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"d"});
        // The listing above names "d" but not what is in it, so a leftover inside is looked for
        // separately.
        EXPECT_TRUE(fs::is_empty(dir / "d"));
    }
}

// One byte more than the 255 that common Linux file systems allow for a single name.
const std::string long_name(256, 'n');
// Each round adds two bytes, so the loop stops at 4100 and "out" makes it 4103, past Linux's
// PATH_MAX of 4096. Every component is short, so only the length of the whole path can be the
// reason for the refusal.
const std::string deep_path = [] {
    std::string path;
    while (path.size() < 4100)
        path += "d/";
    return path + "out";
}();

// The overlong name is tried on its own, as the last component and as a directory on the way,
// because each takes a different path lookup. An empty name is shown as '' so that the message
// still has something to point at.
INSTANTIATE_TEST_SUITE_P(
    Cli, BadOutputNames,
    testing::Values(BadOutputName{"empty", "", "kelbrin: '': No such file or directory\n"},
                    BadOutputName{"name_too_long", long_name, "kelbrin: " + long_name + ": File name too long\n"},
                    BadOutputName{"name_too_long_in_a_directory", "d/" + long_name,
                                  "kelbrin: d/" + long_name + ": File name too long\n"},
                    BadOutputName{"directory_name_too_long", long_name + "/out",
                                  "kelbrin: " + long_name + "/out: File name too long\n"},
                    BadOutputName{"path_too_long", deep_path, "kelbrin: " + deep_path + ": File name too long\n"}),
    [](const auto& info) { return info.param.name; });

// The counterpart to the overlong names: the longest name that is still allowed must work. A
// temporary file named after the output with anything added would not fit here.
TEST(Repair, LongestNameTheDirectoryTakes)
{
#ifndef KELBRIN_LINUX_EXTRAS
    GTEST_SKIP() << "the named temporary file's name does not fit beside the longest name yet";
#endif
    ScratchDir dir;
    write_file(dir / "in", "x\r\n");
    // Asks the file system that holds the scratch directory for its limit, so the test does not
    // depend on a fixed 255.
    const std::string name(static_cast<std::size_t>(pathconf(dir.path().c_str(), _PC_NAME_MAX)), 'n');
    const Outcome outcome = run_kelbrin({.args = {"-q", "in", name}, .cwd = dir.path()});
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(read_file(dir / name), "x\n");
}

// Two CR LF pairs are in the input, so the count is 2. In "b\r\r\n" only the CR right before the
// LF goes, leaving "b\r\n", and that new pair is not repaired again. The CR at the end has no LF
// after it and stays.
TEST(Repair, WritesTheRepairedFileAndCountsTheDrunkSpots)
{
    ScratchDir dir;
    write_file(dir / "in", "a\r\nb\r\r\nc\r");
    // Arguments after the output name are accepted and have no effect.
    const Outcome outcome = run_kelbrin({.args = {"in", "out", "ignored", "also ignored"}, .cwd = dir.path()});
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.out, banners + count_line(2));
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(read_file(dir / "out"), "a\nb\r\nc\r");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in", "out"}));
}

// LF followed by CR is the wrong way round and does not count as a pair. A count of zero is still
// a success, and the output is written.
TEST(Repair, FileWithoutPairsIsCopiedAsItIs)
{
    ScratchDir dir;
    write_file(dir / "in", "no pairs\n\rhere");
    const Outcome outcome = run_kelbrin({.args = {"in", "out"}, .cwd = dir.path()});
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.out, banners + count_line(0));
    EXPECT_EQ(read_file(dir / "out"), "no pairs\n\rhere");
}

TEST(Repair, PathsInOtherDirectories)
{
    ScratchDir dir;
    fs::create_directory(dir / "a");
    fs::create_directory(dir / "b");
    write_file(dir / "a" / "in", "x\r\n");
    // Running from "/" with absolute paths shows that the output lands beside its own name, not in
    // the working directory or next to the input.
    const Outcome outcome =
        run_kelbrin({.args = {(dir / "a" / "in").string(), (dir / "b" / "out").string()}, .cwd = "/"});
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(read_file(dir / "b" / "out"), "x\n");
    EXPECT_EQ(fs::directory_iterator(dir / "b")->path().filename(), "out");
}

// `length` counts all the bytes, those of the pairs included, so it has to be at least twice
// `pairs`.
struct Threshold {
    std::size_t length;
    std::size_t pairs;
    bool warns;
};

void PrintTo(const Threshold& c, std::ostream* out) { *out << c.length << " bytes, " << c.pairs << " pairs"; }

class Plausibility : public testing::TestWithParam<Threshold> {};

// `pairs` CR LF pairs, then x up to `length` bytes.
std::string input_of(const Threshold& threshold)
{
    std::string input;
    for (std::size_t i = 0; i < threshold.pairs; ++i)
        input += "\r\n";
    // Fills up with x: for 1999 bytes and 1 pair that is "\r\n" and 1997 x. A length below twice
    // the pairs would cut pairs off instead.
    input.resize(threshold.length, 'x');
    return input;
}

// The warning follows the count line on standard output, which is why both tests expect an empty
// standard error.
std::string expected_out(const Threshold& threshold)
{
    return banners + count_line(threshold.pairs) + (threshold.warns ? not_cooked_warning : "");
}

// The warning is due when pairs < length / 1000, rounded down. 1999 bytes give 1, so 1 pair is
// enough; 2000 bytes give 2, so 1 pair draws the warning and 2 do not.
TEST_P(Plausibility, WarnsWhenFewerPairsThanFullThousands)
{
    const Threshold& threshold = GetParam();
    ScratchDir dir;
    write_file(dir / "in", input_of(threshold));

    const Outcome outcome = run_kelbrin({.args = {"in", "out"}, .cwd = dir.path()});

    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.out, expected_out(threshold));
    EXPECT_EQ(outcome.err, "");
}

// The same thresholds with the input on standard input, where the size cannot be taken from a file
// beforehand and has to come from counting what was read.
TEST_P(Plausibility, JudgesPipedInputByTheBytesRead)
{
    const Threshold& threshold = GetParam();
    ScratchDir dir;

    const Outcome outcome =
        run_kelbrin({.args = {"/dev/stdin", "out"}, .cwd = dir.path(), .standard_input = input_of(threshold)});

    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.out, expected_out(threshold));
    EXPECT_EQ(outcome.err, "");
    // Each pair loses one byte, so 2000 bytes with 2 pairs leave 1998.
    EXPECT_EQ(read_file(dir / "out").size(), threshold.length - threshold.pairs);
}

INSTANTIATE_TEST_SUITE_P(Cli, Plausibility,
                         testing::Values(Threshold{0, 0, false}, Threshold{999, 0, false},
                                         Threshold{1000, 0, true}, Threshold{1999, 1, false},
                                         Threshold{2000, 1, true}, Threshold{2000, 2, false}),
                         [](const auto& info) {
                             // Both numbers go into the name because 2000 bytes occurs twice, and
                             // test names must be unique.
                             return std::to_string(info.param.length) + "_bytes_" +
                                    std::to_string(info.param.pairs) + "_pairs";
                         });

// As cp gives a new file: the input's permissions less the umask, so that
// the repair of a private file is never readable by more than the file was.
TEST(Repair, NewFileGetsTheInputsModeLessTheUmask)
{
    for (const mode_t input : {mode_t{0666}, mode_t{0640}, mode_t{0600}})
        for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{002}}) {
            ScratchDir dir;
            write_file(dir / "in", "x");
            // chmod is not subject to the umask, so the input has exactly the mode of the case.
            ASSERT_EQ(chmod((dir / "in").c_str(), input), 0);
            ASSERT_EQ(run_kelbrin({.args = {"in", "out"}, .cwd = dir.path(), .umask = mask}).exit_status, 0);
            struct stat status;
            ASSERT_EQ(stat((dir / "out").c_str(), &status), 0);
            // The left side drops the file type bits from st_mode. As an example, input 0666 gives
            // 0644 under umask 022 and 0600 under 077, while 0600 stays 0600 under all three
            // masks.
            EXPECT_EQ(status.st_mode & 0777, input & 0666 & ~mask) << std::oct << input << " " << mask;
        }
}

TEST(Sample, BundledCookedMp3RepairsToTheOriginal)
{
    const fs::path sample = KELBRIN_SAMPLE_DIR;
    const std::string original = read_file(sample / "tone.mp3");
    const std::string cooked_copy = read_file(sample / "tone-cooked.mp3");
    // Checks the samples before the program: cooking puts one CR before every LF, so the cooked
    // copy must be longer by the number of LFs in the original.
    ASSERT_EQ(cooked_copy.size() - original.size(),
              static_cast<std::size_t>(std::count(original.begin(), original.end(), '\n')));

    ScratchDir dir;
    const Outcome outcome =
        run_kelbrin({.args = {(sample / "tone-cooked.mp3").string(), "out.mp3"}, .cwd = dir.path()});
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.out, banners + count_line(cooked_copy.size() - original.size()));
    // Compared inside EXPECT_TRUE so that a failure does not print two binary files.
    EXPECT_TRUE(read_file(dir / "out.mp3") == original);
}

// The original is not damaged, and has CR LF pairs of its own: the plain
// repair would take out CRs that belong there, so nothing is written.
TEST(Sample, RepairingTheOriginalIsRefused)
{
    const fs::path sample = KELBRIN_SAMPLE_DIR;
    ScratchDir dir;
    const std::string tone = (sample / "tone.mp3").string();
    const Outcome outcome = run_kelbrin({.args = {tone, "out.mp3"}, .cwd = dir.path()});
    // Status 3 sets this refusal apart from 1 for failures and 2 for wrong usage.
    EXPECT_EQ(outcome.exit_status, 3);
    EXPECT_EQ(outcome.out, banners);
    // Only the beginning and the end of the message are fixed; the findings between them may be
    // worded freely.
    EXPECT_TRUE(outcome.err.starts_with("kelbrin: " + tone + ": not damaged: ")) << outcome.err;
    EXPECT_TRUE(outcome.err.ends_with("; nothing written: leave it as it is (--any-verdict writes the plain repair "
                                      "anyway)\n"))
        << outcome.err;
    EXPECT_FALSE(fs::exists(dir / "out.mp3"));

    // The refused run left no out.mp3, so this second run in the same directory needs no -f.
    const Outcome insisted =
        run_kelbrin({.args = {"-q", "--any-verdict", tone, "out.mp3"}, .cwd = dir.path()});
    EXPECT_EQ(insisted.exit_status, 0) << insisted.err;
    EXPECT_TRUE(fs::exists(dir / "out.mp3"));
}

// A file kept with fewer drunk spots than thousands of bytes draws the
// warning: here text, whose plain repair harms nothing.
TEST(Sample, FewSpotsDrawTheWarning)
{
    ScratchDir dir;
    write_file(dir / "in.txt", std::string(3000, 'x') + "\r\n");
    const Outcome outcome = run_kelbrin({.args = {"in.txt", "out.txt"}, .cwd = dir.path()});
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.out, banners + count_line(1) + not_cooked_warning);
    EXPECT_EQ(read_file(dir / "out.txt"), std::string(3000, 'x') + "\n");
}

}  // namespace
}  // namespace kelbrin
