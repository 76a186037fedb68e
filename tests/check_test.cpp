// --check on the real binary: reports, exit statuses, and that it writes nothing.
#include "tests/program.h"
#include "tests/texts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>

namespace kelbrin {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// The build supplies this path as a macro. The tests read the samples from here and write every
// altered copy into a scratch directory, so the samples stay as they are.
const fs::path fixtures = KELBRIN_FIXTURE_DIR;

// A scratch directory with the cases --check tells apart.
class Check : public testing::Test {
protected:
    // Runs before each test, on a fresh fixture object, so a test may add files of its own without
    // another test seeing them.
    void SetUp() override
    {
        const std::string original = read_file(fixtures / "vbr-44k-mono-id3v1.mp3");
        write_file(dir / "original.mp3", original);
        write_file(dir / "cooked.mp3", cooked(original));
        // The second pass also puts a CR before the LF of each pair the first one made, so an LF
        // becomes CR CR LF. One repair takes away one CR of the two.
        write_file(dir / "twice.mp3", cooked(cooked(original)));
        // Cooked, then its ID3v1 track number set to 10: an LF without a CR.
        std::string track_10 = cooked(original);
        // The index counts from the end because cooking shifts everything behind the first added
        // CR. An ID3v1 tag is the last 128 bytes of a file and its track number is the byte before
        // the last. The byte is set after cooking: set before it, the LF would get a CR like the
        // others and no bare LF would be left.
        track_10[track_10.size() - 2] = '\n';
        write_file(dir / "track-10.mp3", track_10);
        // This one holds a CR LF pair of its own.
        const std::string with_pair = read_file(fixtures / "cbr-22k-stereo-noinfo.mp3");
        // The sample has 63 LFs, one of them already behind a CR. Careful cooking adds a CR to the
        // other 62 and leaves that pair alone, so the report counts 63 pairs, of which a plain
        // repair would strip one too many.
        write_file(dir / "careful.mp3", carefully_cooked(with_pair));
        write_file(dir / "lost.mp3", crs_lost(with_pair));
        write_file(dir / "empty.mp3", "");
        write_file(dir / "dos.txt", "hello\r\nworld\r\n");
        // The fixed seed gives the same bytes on every run, as the standard defines the output of
        // mt19937. A given pair of byte values turns up about once in 65,536 positions, so 100,000
        // bytes hold one or two CR LF pairs on average.
        std::mt19937 generator(3);
        std::string noise(100000, '\0');
        for (char& byte : noise)
            byte = static_cast<char>(generator());
        write_file(dir / "noise.bin", noise);
        fs::create_directory(dir / "folder");
    }
    // Runs the program inside the scratch directory, so that reports and advice show the bare file
    // names the expected texts contain. The list is taken by value because the option is put in
    // front of it.
    Outcome check(std::vector<std::string> files)
    {
        files.insert(files.begin(), "--check");
        return run_kelbrin({.args = files, .cwd = dir.path()});
    }
    ScratchDir dir;
};

// The whole report, word for word, its exit status, and nothing on standard error.
struct ReportCase {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores and
    // must differ from the other cases.
    const char* name;
    const char* file;
    int exit_status;
    const char* report;
};

// GoogleTest finds this overload by the argument's namespace and shows the case's name in a
// failure instead of the raw bytes of the struct.
void PrintTo(const ReportCase& c, std::ostream* out) { *out << c.name; }

// Check already derives from testing::Test, so only the parameter interface is added.
// TestWithParam would bring in a second Test base.
class CheckReport : public Check, public testing::WithParamInterface<ReportCase> {};

TEST_P(CheckReport, ExactReport)
{
    // The checks below are EXPECTs, so one failing run shows a wrong status, stray error output
    // and a wrong report together.
    const Outcome outcome = check({GetParam().file});
    EXPECT_EQ(outcome.exit_status, GetParam().exit_status);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.out, GetParam().report);
}

// The status follows the advice: 0 when the plain repair is right, 4 when the guided one is
// needed, 3 when the file should be left alone. The texts also pin the wording of numbers: "1
// time" but "57 times", and a comma in "1,106". In the lost case both columns agree, since without
// a CR LF pair the plain repair has nothing to remove.
INSTANTIATE_TEST_SUITE_P(
    Check, CheckReport,
    testing::Values(
        ReportCase{"cooked_file", "cooked.mp3", 0,
                   "cooked.mp3: cooked\n"
                   "  line endings: 95 CR LF pairs, 0 bare LFs, 132 lone CRs\n"
                   "  the repair makes the frame chain whole: it breaks 57 times now, 0 times once repaired (sure)\n"
                   "  MPEG audio: MPEG 1 Layer III, 44100 Hz, mono; ID3v1 tag\n"
                   "  frames: 78 now, 78 once repaired; the Xing header says 78: matches both\n"
                   "  frame chain breaks 57 times now, 0 times once repaired\n"
                   "  bytes outside frames: 95 now, 0 once repaired\n"
                   "  what to do: repair it: kelbrin cooked.mp3 OUTFILE\n"},
        ReportCase{"carefully_cooked_file", "careful.mp3", 4,
                   "careful.mp3: cooked carefully\n"
                   "  line endings: 63 CR LF pairs, 0 bare LFs, 58 lone CRs\n"
                   "  the repair mends the frame chain but for this: once repaired, 1 frame comes up short by "
                   "exactly the bytes missing and holds LFs: the repair removed the CRs of CR LF pairs of its own, "
                   "which a careful text-mode transfer left as they were (sure)\n"
                   "  MPEG audio: MPEG 2 Layer III, 22050 Hz, stereo\n"
                   "  frames: 74 now, 79 once repaired\n"
                   "  frame chain breaks 40 times now, 1 time once repaired\n"
                   "  frames a few bytes short: 0 now, 1 once repaired\n"
                   "  bytes outside frames: 1,106 now, 0 once repaired\n"
                   "  the guided repair would make 1 frame whole: 1 spot decided by the bitstream, 0 guessed\n"
                   "  what to do: the plain repair would also remove the CRs that belong there; use the guided repair: "
                   "kelbrin -g careful.mp3 OUTFILE\n"},
        ReportCase{"file_that_lost_its_crs", "lost.mp3", 4,
                   "lost.mp3: CRs lost\n"
                   "  line endings: 0 CR LF pairs, 63 bare LFs, 58 lone CRs\n"
                   "  1 frame comes up short by exactly the bytes missing and holds LFs: CR LF became LF (sure)\n"
                   "  MPEG audio: MPEG 2 Layer III, 22050 Hz, stereo\n"
                   "  frames: 79 now, 79 once repaired\n"
                   "  frame chain breaks 1 time now, 1 time once repaired\n"
                   "  frames a few bytes short: 1 now, 1 once repaired\n"
                   "  bytes outside frames: 0 now, 0 once repaired\n"
                   "  the guided repair would make 1 frame whole: 1 spot decided by the bitstream, 0 guessed\n"
                   "  what to do: the guided repair puts the lost CRs back: kelbrin -g lost.mp3 OUTFILE\n"},
        ReportCase{"dos_text", "dos.txt", 3,
                   "dos.txt: text with CR LF line endings\n"
                   "  line endings: 2 CR LF pairs, 0 bare LFs, 0 lone CRs\n"
                   "  it is text, and 2 lines end in CR LF\n"
                   "  MPEG audio: none found\n"
                   "  what to do: leave it as it is: CR LF line endings are right for text\n"},
        ReportCase{"empty_file", "empty.mp3", 3,
                   "empty.mp3: nothing to repair\n"
                   "  line endings: 0 CR LF pairs, 0 bare LFs, 0 lone CRs\n"
                   "  it has no LF at all\n"
                   "  MPEG audio: none found\n"
                   "  what to do: leave it as it is\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Check, ALaterLfInATagDoesNotOutweighTheFrames)
{
    // The 95 pairs and 132 lone CRs are those of cooked.mp3; only the one bare LF is new. The
    // verdict and its certainty must stay the same in spite of it.
    const Outcome outcome = check({"track-10.mp3"});
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_TRUE(outcome.out.starts_with("track-10.mp3: cooked\n"
                                        "  line endings: 95 CR LF pairs, 1 bare LF, 132 lone CRs\n"
                                        "  the repair makes the frame chain whole: it breaks 57 times now, 0 times "
                                        "once repaired; 1 LF without a CR does not outweigh that (a tag written "
                                        "after the transfer may hold it) (sure)\n"))
        << outcome.out;
}

// The searched texts stop at the comma after "now", which leaves the counts for the repaired file
// open: this test is about the file as it stands.
TEST_F(Check, OriginalIsNotDamagedAndItsChainIsWhole)
{
    const Outcome outcome = check({"original.mp3"});
    EXPECT_EQ(outcome.exit_status, 3);
    EXPECT_TRUE(outcome.out.starts_with("original.mp3: not damaged\n")) << outcome.out;
    EXPECT_NE(outcome.out.find("  its frame chain is whole as it is (sure)\n"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("  frames: 78 now,"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("  frame chain breaks 0 times now,"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("  bytes outside frames: 0 now,"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("  what to do: leave it as it is\n"), std::string::npos) << outcome.out;
}

TEST_F(Check, CookedTwiceAndNoise)
{
    // After one repair each LF still has one added CR, which is the state of cooked.mp3. That is
    // why the chain still breaks 57 times, the number cooked.mp3 shows before its repair, and why
    // the advice chains two runs through a file in between.
    const Outcome twice = check({"twice.mp3"});
    EXPECT_EQ(twice.exit_status, 0);
    EXPECT_TRUE(twice.out.starts_with("twice.mp3: cooked twice\n")) << twice.out;
    EXPECT_NE(twice.out.find("follows CR CR, and the frame chain still breaks 57 times once repaired (sure)"),
              std::string::npos)
        << twice.out;
    EXPECT_NE(twice.out.find("  what to do: repair it twice: kelbrin twice.mp3 ONCE && kelbrin ONCE OUTFILE\n"),
              std::string::npos)
        << twice.out;

    // 100 kB of random bytes hold a CR LF pair or two by chance: none proves nothing.
    const Outcome noise = check({"noise.bin"});
    EXPECT_EQ(noise.exit_status, 3);
    EXPECT_TRUE(noise.out.starts_with("noise.bin: not sure\n")) << noise.out;
    EXPECT_NE(noise.out.find("  MPEG audio: none found\n"), std::string::npos) << noise.out;
}

// Inside single quotes a shell takes no escapes, so a quote in the name has to close the string,
// stand escaped, and open it again: my song's.mp3 becomes 'my song'\''s.mp3'.
TEST_F(Check, AdviceQuotesAPathTheShellWouldSplit)
{
    fs::copy_file(dir / "cooked.mp3", dir / "my song's.mp3");
    const Outcome outcome = check({"my song's.mp3"});
    EXPECT_NE(outcome.out.find("  what to do: repair it: kelbrin 'my song'\\''s.mp3' OUTFILE\n"), std::string::npos)
        << outcome.out;
}

// A real git checkout of an MP3 with "* text eol=crlf": git adds a CR only
// before an LF that has none (careful cooking); its index holds the file
// with CR LF turned into LF (CRs lost).
TEST(CheckGit, ACheckoutWithEolCrlf)
{
    // The shell returns a nonzero status when git cannot be run. The test is then skipped, not
    // failed, as git is needed only here.
    if (std::system("git --version >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "git not found (Debian: apt-get install git): the git checkout is not checked";
    ScratchDir dir;
    const std::string original = read_file(fs::path(KELBRIN_SAMPLE_DIR) / "tone.mp3");  // has CR LF pairs of its own
    fs::create_directory(dir / "repo");
    write_file(dir / "repo" / "tone.mp3", original);
    // The plain "text" attribute makes git convert every file, without its usual check for binary
    // content, which would otherwise leave an MP3 alone.
    write_file(dir / "repo" / ".gitattributes", "* text eol=crlf\n");
    // The name and address let the commit work on a machine with no git identity set. With
    // core.safecrlf off, git does not refuse to add a file whose line endings would not survive
    // the round trip, as is the case with mixed endings.
    const std::string git = "git -c user.name=Kelbrin -c user.email=kelbrin@example.org -c core.safecrlf=false ";
    // The file is removed before the checkout so that git has to write it anew from the index and
    // convert it on the way; an unchanged file would be left as it was. "git show :tone.mp3"
    // prints the indexed content without converting it back. The result goes outside the
    // repository, next to it.
    const std::string commands = "cd '" + (dir / "repo").string() + "' && " + git + "init -q && " + git + "add . && " +
                                 git + "commit -qm tone && rm tone.mp3 && " + git + "checkout -- tone.mp3 && " + git +
                                 "show :tone.mp3 > ../in-the-index.mp3";
    // The parentheses make the redirection cover the whole chain, and the && links turn a failure
    // of any step into a nonzero status.
    ASSERT_EQ(std::system(("(" + commands + ") 2>/dev/null").c_str()), 0) << commands;
    // These two lines hold the test helpers against what git really does, so the other tests'
    // careful and lost files stand for real ones. Comparing inside EXPECT_TRUE keeps a failure
    // from printing whole binary files.
    EXPECT_TRUE(read_file(dir / "repo" / "tone.mp3") == carefully_cooked(original));
    EXPECT_TRUE(read_file(dir / "in-the-index.mp3") == crs_lost(original));

    const Outcome checkout = run_kelbrin({.args = {"--check", "repo/tone.mp3"}, .cwd = dir.path()});
    EXPECT_EQ(checkout.exit_status, 4);
    EXPECT_TRUE(checkout.out.starts_with("repo/tone.mp3: cooked carefully\n")) << checkout.out;
    EXPECT_NE(checkout.out.find("  what to do: the plain repair would also remove the CRs that belong there; use the "
                                "guided repair: kelbrin -g repo/tone.mp3 OUTFILE\n"),
              std::string::npos)
        << checkout.out;

    const Outcome index = run_kelbrin({.args = {"--check", "in-the-index.mp3"}, .cwd = dir.path()});
    EXPECT_EQ(index.exit_status, 4);
    EXPECT_TRUE(index.out.starts_with("in-the-index.mp3: CRs lost\n")) << index.out;
}

TEST_F(Check, ACookedFileWhoseFramesFormNoChainAsItIs)
{
    // Three frames, each with an LF: cooked, no chain of them is believed.
    write_file(dir / "short.mp2", cooked(read_file(fixtures / "ffmpeg-32k.mp2")));
    // With no chain to count breaks in, the verdict rests on the bytes outside frames falling from
    // 578 to 0, and the report claims only "fairly sure".
    const Outcome outcome = check({"short.mp2"});
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_TRUE(outcome.out.starts_with("short.mp2: cooked\n"
                                        "  line endings: 2 CR LF pairs, 0 bare LFs, 2 lone CRs\n"
                                        "  the repair makes the frame chain whole: 578 bytes lie outside frames "
                                        "now, 0 once repaired (fairly sure)\n"))
        << outcome.out;
}

// The untouched sample holds one CR LF pair of its own. A pair alone must not count as damage: the
// chain is whole, so the status is 3, and the report warns that a repair would cost the file a
// byte.
TEST_F(Check, OneCrThatBelongsThere)
{
    write_file(dir / "one-pair.mp3", read_file(fixtures / "cbr-22k-stereo-noinfo.mp3"));
    const Outcome outcome = check({"one-pair.mp3"});
    EXPECT_EQ(outcome.exit_status, 3);
    EXPECT_NE(outcome.out.find("  its frame chain is whole as it is; a repair would still remove 1 CR that belongs "
                               "there (sure)\n"),
              std::string::npos)
        << outcome.out;
}

struct StatusCase {
    const char* name;
    // The whole command line, options included, unlike ReportCase, which names just a file for
    // check() to run.
    std::vector<std::string> args;
    int exit_status;
};

void PrintTo(const StatusCase& c, std::ostream* out) { *out << c.name; }

class CheckStatus : public testing::TestWithParam<StatusCase> {};

TEST_P(CheckStatus, ExitStatuses)
{
    ScratchDir dir;
    const std::string original = read_file(fixtures / "cbr-22k-stereo-noinfo.mp3");
    write_file(dir / "original.mp3", original);
    write_file(dir / "cooked.mp3", cooked(original));
    write_file(dir / "twice.mp3", cooked(cooked(original)));
    write_file(dir / "careful.mp3", carefully_cooked(original));
    write_file(dir / "lost.mp3", crs_lost(original));
    write_file(dir / "dos.txt", "hello\r\nworld\r\n");
    // A lone CR and no LF, so there is no pair that a repair could act on.
    write_file(dir / "no-lf.bin", "a\rb");
    // Cut at a byte 0x1A, as a text-mode read on Windows does.
    const std::string tone = read_file(fs::path(KELBRIN_SAMPLE_DIR) / "tone.mp3");
    // The search starts at offset 1000, so at least that much of the file is kept, and the 0x1A
    // itself is dropped. The sample must hold such a byte from there on: without one, find() gives
    // npos and substr() would copy the whole file uncut.
    write_file(dir / "cut.mp3", tone.substr(0, tone.find('\x1a', 1000)));
    fs::create_directory(dir / "folder");
    // Taken after the last input is written, so a difference later can come only from the run
    // itself.
    const auto before = dir.entries();

    const Outcome outcome = run_kelbrin({.args = GetParam().args, .cwd = dir.path()});

    EXPECT_EQ(outcome.exit_status, GetParam().exit_status) << outcome.out << outcome.err;
    EXPECT_EQ(dir.entries(), before) << "--check wrote something";
}

// With several files one status has to win, and it is not simply the highest number: an error (1)
// beats 3 and 4, beyond repair (5) beats 4, guided repair (4) beats 3 and 0, and leave alone (3)
// beats 0. Status 2 is for a command line that is refused: no file at all, or --check together
// with -f or -t.
INSTANTIATE_TEST_SUITE_P(
    Check, CheckStatus,
    testing::Values(StatusCase{"cooked", {"-c", "cooked.mp3"}, 0},
                    StatusCase{"cooked_and_twice", {"--check", "cooked.mp3", "twice.mp3"}, 0},
                    StatusCase{"one_not_damaged", {"--check", "cooked.mp3", "original.mp3"}, 3},
                    StatusCase{"quiet_not_damaged", {"-q", "--check", "original.mp3"}, 3},
                    StatusCase{"text", {"--check", "dos.txt"}, 3},
                    StatusCase{"no_lf", {"--check", "no-lf.bin"}, 3},
                    StatusCase{"cut_short", {"--check", "cut.mp3"}, 5},
                    StatusCase{"beyond_repair_beats_guided", {"--check", "cut.mp3", "careful.mp3"}, 5},
                    StatusCase{"careful", {"--check", "careful.mp3"}, 4},
                    StatusCase{"crs_lost", {"-q", "--check", "lost.mp3"}, 4},
                    StatusCase{"guided_beats_leave_alone", {"--check", "original.mp3", "lost.mp3", "cooked.mp3"}, 4},
                    StatusCase{"missing", {"--check", "missing.mp3"}, 1},
                    StatusCase{"error_beats_not_damaged", {"--check", "original.mp3", "missing.mp3"}, 1},
                    StatusCase{"error_beats_guided", {"--check", "careful.mp3", "missing.mp3"}, 1},
                    StatusCase{"directory", {"--check", "folder"}, 1},
                    StatusCase{"no_file", {"--check"}, 2},
                    StatusCase{"with_force", {"--check", "-f", "cooked.mp3"}, 2},
                    StatusCase{"with_target", {"--check", "-t", "folder", "cooked.mp3"}, 2}),
    [](const auto& info) { return info.param.name; });

TEST_F(Check, ErrorsNameTheFileAndTheOthersGoOn)
{
    // The good file comes last, so its report shows that neither error ended the run. The errors
    // appear in the order of the arguments, and the status stays 1 although the last file alone
    // would give 0.
    const Outcome outcome = check({"missing.mp3", "folder", "cooked.mp3"});
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.err, "kelbrin: missing.mp3: No such file or directory\nkelbrin: folder: Is a directory\n");
    EXPECT_TRUE(outcome.out.starts_with("cooked.mp3: cooked\n")) << outcome.out;
}

TEST_F(Check, QuietPrintsNothing)
{
    // Calls the program directly because check() passes no -q. With both outputs empty, the exit
    // status is the only answer a script gets, so it has to be the same as without -q.
    const Outcome outcome = run_kelbrin({.args = {"-q", "-c", "cooked.mp3"}, .cwd = dir.path()});
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
}

}  // namespace
}  // namespace kelbrin
