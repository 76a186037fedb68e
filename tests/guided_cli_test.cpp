// kelbrin -g end to end: the real binary on carefully cooked, CR-lost,
// blindly cooked and non-MPEG files, alone and in batch mode.
#include "program.h"
#include "tagged_mp3.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace kelbrin {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

std::string fixture(const std::string& name)
{
    return read_file(fs::path(KELBRIN_FIXTURE_DIR) / name);
}

const std::string guided_pair_line = "Guided repair: 1 frames made whole; 1 spots decided by the bitstream, 0 guessed.\n";
const std::string guided_nothing_short = "Guided repair: no frame comes up short; the output is the plain repair's.\n";
const std::string guided_not_mpeg = "Guided repair: not MPEG audio; the output is the plain repair's.\n";

std::size_t count_lfs(const std::string& bytes)
{
    return static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
}

TEST(GuidedCli, CarefullyCookedComesBackWhole)
{
    ScratchDir dir;
    const std::string original = fixture("guided-pair-cbr.mp3");
    const std::string careful = carefully_cooked(original);
    write_file(dir / "in.mp3", careful);
    for (const char* option : {"-g", "--guided"}) {
        fs::remove(dir / "out.mp3");
        const Outcome outcome = run_kelbrin({.args = {option, "in.mp3", "out.mp3"}, .cwd = dir.path()});
        EXPECT_EQ(outcome.exit_status, 0);
        EXPECT_EQ(outcome.err, "");
        // The count is the plain repair's: every CR before an LF went, one came back.
        EXPECT_EQ(outcome.out, banners + count_line(count_lfs(original)) + guided_pair_line);
        EXPECT_EQ(read_file(dir / "out.mp3"), original);
    }
}

TEST(GuidedCli, CrLostFileGetsItsCrBackQuietly)
{
    ScratchDir dir;
    const std::string original = fixture("guided-pair-crc.mp3");
    write_file(dir / "in.mp3", crs_lost(original));
    write_file(dir / "out.mp3", "old");
    const Outcome outcome = run_kelbrin({.args = {"-q", "-f", "-g", "in.mp3", "out.mp3"}, .cwd = dir.path()});
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(read_file(dir / "out.mp3"), original);
}

// A file that lost its CRs has few pairs to remove, but it was damaged: the
// not-cooked warning would tell the user the wrong thing.
TEST(GuidedCli, NoNotCookedWarningWhereCrsWerePutBack)
{
    ScratchDir dir;
    const std::string original = fixture("guided-pair-crc.mp3");
    write_file(dir / "in.mp3", crs_lost(original));
    const Outcome outcome = run_kelbrin({.args = {"-g", "in.mp3", "out.mp3"}, .cwd = dir.path()});
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.out.find("HEY!"), std::string::npos) << outcome.out;
    EXPECT_NE(outcome.out.find("Guided repair: 1 frames made whole"), std::string::npos) << outcome.out;
    EXPECT_EQ(read_file(dir / "out.mp3"), original);
}

// Where the guided repair has nothing to do, its output is the plain repair's.
TEST(GuidedCli, BlindCookedAndNonMpegGiveThePlainOutput)
{
    ScratchDir dir;
    const std::string sample = read_file(fs::path(KELBRIN_SAMPLE_DIR) / "tone.mp3");
    write_file(dir / "blind.mp3", cooked(sample));
    write_file(dir / "text.txt", cooked(std::string("line one\nline two\n\nthe end\n")));
    struct Case {
        const char* input;
        std::string expected_output;
        std::string guided_line;
    };
    for (const Case& c : {Case{"blind.mp3", sample, guided_nothing_short},
                          Case{"text.txt", "line one\nline two\n\nthe end\n", guided_not_mpeg}}) {
        const std::string in = c.input;
        const Outcome plain = run_kelbrin({.args = {in, in + ".plain"}, .cwd = dir.path()});
        const Outcome guided = run_kelbrin({.args = {"-g", in, in + ".guided"}, .cwd = dir.path()});
        EXPECT_EQ(guided.exit_status, 0) << in;
        EXPECT_EQ(read_file(dir / (in + ".guided")), read_file(dir / (in + ".plain"))) << in;
        EXPECT_EQ(read_file(dir / (in + ".guided")), c.expected_output) << in;
        const std::string count = plain.out.substr(banners.size());
        EXPECT_EQ(guided.out, banners + count.substr(0, count.find('\n') + 1) + c.guided_line +
                                  count.substr(count.find('\n') + 1))
            << in;
    }
}

TEST(GuidedCli, BatchModeSaysWhatItDidForEachFile)
{
    ScratchDir dir;
    fs::create_directory(dir / "fixed");
    const std::string tag = fixture("guided-pair-tag.mp3");
    const std::string sample = read_file(fs::path(KELBRIN_SAMPLE_DIR) / "tone.mp3");
    write_file(dir / "tag.mp3", carefully_cooked(tag));
    write_file(dir / "tone.mp3", cooked(sample));
    const Outcome outcome = run_kelbrin({.args = {"-g", "-t", "fixed", "tag.mp3", "tone.mp3"}, .cwd = dir.path()});
    EXPECT_EQ(outcome.exit_status, 0);
    const std::size_t tag_spots = count_lfs(tag);
    const std::size_t tone_spots = count_lfs(sample);
    EXPECT_EQ(outcome.out, banners + "tag.mp3: fixed " + std::to_string(tag_spots) + " drunk spots.\n" +
                               "tag.mp3: " + guided_pair_line + "tone.mp3: fixed " + std::to_string(tone_spots) +
                               " drunk spots.\n" + "tone.mp3: " + guided_nothing_short +
                               "Files repaired: 2, failed: 0; drunk spots in all: " +
                               std::to_string(tag_spots + tone_spots) + ".\n");
    EXPECT_EQ(read_file(dir / "fixed" / "tag.mp3"), tag);
    EXPECT_EQ(read_file(dir / "fixed" / "tone.mp3"), sample);
}

// A tag at the start that lost more than a few CRs (lyrics, a PNG cover):
// found by where its audio starts, every CR put back by the frames' content.
TEST(GuidedCli, TagThatLostManyCrsComesBackWhole)
{
    ScratchDir dir;
    const TagBytes tag =
        id3v2_tag(3, {{"TIT2", text_body("Title")},
                      {"APIC", picture_body(png_image(10, {250, 1200}, 89, 700), "image/png")},
                      {"USLT", comment_body(crlf_lines(6))}},
                  100);
    const std::string original = std::string(tag.begin(), tag.end()) + fixture("vbr-44k-mono-id3v1.mp3");
    const std::size_t lost = original.size() - crs_lost(original).size();
    ASSERT_EQ(lost, 9u);  // the cover's signature, two pairs in its image, six lines
    write_file(dir / "in.mp3", carefully_cooked(original));
    const Outcome outcome = run_kelbrin({.args = {"-g", "in.mp3", "out.mp3"}, .cwd = dir.path()});
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.out, banners + count_line(count_lfs(original)) +
                               "Guided repair: 2 frames made whole; 9 spots decided by the bitstream, 0 guessed.\n");
    EXPECT_EQ(read_file(dir / "out.mp3"), original);
}

TEST(GuidedCli, MissingInputIsRefusedAsWithoutIt)
{
    ScratchDir dir;
    const Outcome outcome = run_kelbrin({.args = {"-g", "absent.mp3", "out.mp3"}, .cwd = dir.path()});
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.err, missing_input_message);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

}  // namespace
}  // namespace kelbrin
