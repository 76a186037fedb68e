// --check on the real binary: reports, exit statuses, and that it writes nothing.
#include "program.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

namespace kelbrin {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

const fs::path fixtures = KELBRIN_FIXTURE_DIR;

// A scratch directory with the cases --check tells apart.
class Check : public testing::Test {
protected:
    void SetUp() override
    {
        const std::string original = read_file(fixtures / "vbr-44k-mono-id3v1.mp3");
        write_file(dir / "original.mp3", original);
        write_file(dir / "cooked.mp3", cooked(original));
        write_file(dir / "twice.mp3", cooked(cooked(original)));
        write_file(dir / "empty.mp3", "");
        write_file(dir / "few.bin", "ab\r\ncd\r\n");
        std::mt19937 generator(3);
        std::string noise(100000, '\0');
        for (char& byte : noise)
            byte = static_cast<char>(generator());
        write_file(dir / "noise.bin", noise);
        fs::create_directory(dir / "folder");
    }
    Outcome check(std::vector<std::string> files)
    {
        files.insert(files.begin(), "--check");
        return run_kelbrin({.args = files, .cwd = dir.path()});
    }
    ScratchDir dir;
};

TEST_F(Check, CookedFileShowsTheChainRepaired)
{
    const Outcome outcome = check({"cooked.mp3"});
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(outcome.out.starts_with("cooked.mp3: cooked\n")) << outcome.out;
    EXPECT_NE(outcome.out.find("  MPEG audio: MPEG 1 Layer III, 44100 Hz, mono; ID3v1 tag\n"), std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.out.find(" now, 0 times once repaired\n"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("78 once repaired; the Xing header says 78"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("(sure)"), std::string::npos) << outcome.out;
}

TEST_F(Check, OriginalIsNotCookedAndItsChainIsWhole)
{
    const Outcome outcome = check({"original.mp3"});
    EXPECT_EQ(outcome.exit_status, 3);
    EXPECT_TRUE(outcome.out.starts_with("original.mp3: not cooked\n")) << outcome.out;
    EXPECT_NE(outcome.out.find("  frames: 78 now,"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("  frame chain breaks 0 times now,"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("  bytes outside frames: 0 now,"), std::string::npos) << outcome.out;
}

TEST_F(Check, ExactReportForAFileWithoutAudio)
{
    const Outcome outcome = check({"few.bin"});
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.out,
              "few.bin: cooked\n"
              "  line endings: 2 CR LF pairs, 0 bare LFs, 0 lone CRs\n"
              "  every one of its 2 LFs follows a CR (fairly sure: a file never cooked would look like this once "
              "in 65,536)\n"
              "  MPEG audio: none found\n");
}

TEST_F(Check, ExactReportForAnEmptyFile)
{
    const Outcome outcome = check({"empty.mp3"});
    EXPECT_EQ(outcome.exit_status, 3);
    EXPECT_EQ(outcome.out,
              "empty.mp3: nothing to repair\n"
              "  line endings: 0 CR LF pairs, 0 bare LFs, 0 lone CRs\n"
              "  it has no LF at all\n"
              "  MPEG audio: none found\n");
}

TEST_F(Check, CookedTwiceAndNoise)
{
    const Outcome twice = check({"twice.mp3"});
    EXPECT_EQ(twice.exit_status, 0);
    EXPECT_TRUE(twice.out.starts_with("twice.mp3: cooked twice\n")) << twice.out;
    EXPECT_NE(twice.out.find("follows CR CR: repair it twice"), std::string::npos) << twice.out;

    const Outcome noise = check({"noise.bin"});
    EXPECT_EQ(noise.exit_status, 3);
    EXPECT_TRUE(noise.out.starts_with("noise.bin: not cooked\n")) << noise.out;
    EXPECT_NE(noise.out.find("  MPEG audio: none found\n"), std::string::npos) << noise.out;
}

struct StatusCase {
    const char* name;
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
    fs::create_directory(dir / "folder");
    const auto before = dir.entries();

    const Outcome outcome = run_kelbrin({.args = GetParam().args, .cwd = dir.path()});

    EXPECT_EQ(outcome.exit_status, GetParam().exit_status) << outcome.err;
    EXPECT_EQ(dir.entries(), before) << "--check wrote something";
}

INSTANTIATE_TEST_SUITE_P(
    Check, CheckStatus,
    testing::Values(StatusCase{"cooked", {"-c", "cooked.mp3"}, 0},
                    StatusCase{"cooked_and_twice", {"--check", "cooked.mp3", "twice.mp3"}, 0},
                    StatusCase{"one_not_cooked", {"--check", "cooked.mp3", "original.mp3"}, 3},
                    StatusCase{"quiet_not_cooked", {"-q", "--check", "original.mp3"}, 3},
                    StatusCase{"missing", {"--check", "missing.mp3"}, 1},
                    StatusCase{"error_beats_not_cooked", {"--check", "original.mp3", "missing.mp3"}, 1},
                    StatusCase{"directory", {"--check", "folder"}, 1},
                    StatusCase{"no_file", {"--check"}, 2},
                    StatusCase{"with_force", {"--check", "-f", "cooked.mp3"}, 2},
                    StatusCase{"with_target", {"--check", "-t", "folder", "cooked.mp3"}, 2}),
    [](const auto& info) { return info.param.name; });

TEST_F(Check, ErrorsNameTheFileAndTheOthersGoOn)
{
    const Outcome outcome = check({"missing.mp3", "folder", "cooked.mp3"});
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.err, "kelbrin: missing.mp3: No such file or directory\nkelbrin: folder: Is a directory\n");
    EXPECT_TRUE(outcome.out.starts_with("cooked.mp3: cooked\n")) << outcome.out;
}

TEST_F(Check, QuietPrintsNothing)
{
    const Outcome outcome = run_kelbrin({.args = {"-q", "-c", "cooked.mp3"}, .cwd = dir.path()});
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
}

}  // namespace
}  // namespace kelbrin
