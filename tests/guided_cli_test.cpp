// kelbrin -g end to end: the real binary on carefully cooked, CR-lost,
// blindly cooked and non-MPEG files, alone and in batch mode.
#include "cli/report.h"
#include "guided/guided_repair.h"
#include "tests/lame_tag_edits.h"
#include "tests/program.h"
#include "tests/tagged_mp3.h"
#include "tests/texts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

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
                               "Guided repair: 2 frames made whole; 9 spots decided by the bitstream, 0 guessed; the "
                               "encoder's music CRC confirms the audio.\n");
    EXPECT_EQ(read_file(dir / "out.mp3"), original);
}

// A tag too large to hold (over 16 MiB) keeps its loss: the output is
// written, the line says how many CRs it lacks, and the status is not 0.
TEST(GuidedCli, TagTooLargeToHoldIsNamedAndNotCalledWhole)
{
    ScratchDir dir;
    TagBytes big(17 * 1024 * 1024, 'x');
    for (const std::size_t at : {std::size_t{1000}, big.size() / 2}) {
        big[at] = '\r';
        big[at + 1] = '\n';
    }
    const TagBytes tag = id3v2_tag(3, {{"PRIV", big}});
    const std::string original = std::string(tag.begin(), tag.end()) + fixture("vbr-44k-mono-id3v1.mp3");
    write_file(dir / "in.mp3", crs_lost(original));
    const Outcome outcome = run_kelbrin({.args = {"-g", "in.mp3", "out.mp3"}, .cwd = dir.path()});
    EXPECT_EQ(outcome.exit_status, 6);
    EXPECT_EQ(outcome.err, "");
    EXPECT_NE(outcome.out.find("\nNot restored: 2 lost CRs in tags (a tag too large to hold, or bytes no part of a tag "
                               "accounts for); the output lacks them.\n"),
              std::string::npos)
        << outcome.out;
    EXPECT_EQ(outcome.out.find("no frame comes up short"), std::string::npos) << outcome.out;
    EXPECT_EQ(read_file(dir / "out.mp3"), crs_lost(original));
}

TEST(GuidedCli, MissingInputIsRefusedAsWithoutIt)
{
    ScratchDir dir;
    const Outcome outcome = run_kelbrin({.args = {"-g", "absent.mp3", "out.mp3"}, .cwd = dir.path()});
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.err, missing_input_message);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}


// A lame file with a CR LF of its own in its audio, lost: the first such
// spot where the guided repair guesses, and guesses right (or wrong).
struct LostSpot {
    Bytes original{};
    Bytes damaged{};
    std::size_t frame = 0;  // where the frame that lost the CR starts
    guided::GuidedPlan plan{};
};

std::optional<LostSpot> lost_spot(bool guessed_right)
{
    const Bytes lame = testing_support::fixture("cbr-44k-stereo-id3v2.mp3");
    const guided::FrameChain chain = guided::walk_chain(lame);
    for (std::size_t f = 2; f < chain.frames.size(); ++f) {
        const guided::ChainFrame& frame = chain.frames[f];
        for (std::size_t lf = frame.offset + 8; lf < frame.offset + frame.header.length; ++lf) {
            if (lame[lf] != '\n' || lame[lf - 1] == '\n' || lame[lf - 2] == '\r')
                continue;
            LostSpot spot{.original = with_cr_before(lame, lf), .frame = frame.offset};
            spot.damaged = crs_lost(spot.original);
            spot.plan = guided::plan_guided_repair(spot.damaged);
            if (spot.plan.spots_guessed == 1 &&
                (guided::apply_plan(spot.damaged, spot.plan) == spot.original) == guessed_right)
                return spot;
        }
    }
    return std::nullopt;
}

std::string as_text(const Bytes& bytes)
{
    return {bytes.begin(), bytes.end()};
}

// The encoder's music CRC: it confirms a right guess; a wrong one it shows,
// and the search mends it where the output is a file; a pipe's output (or a
// file without a tag to trust) keeps the guess, and the status says so.
TEST(GuidedCli, MusicCrcSaysWhetherTheAudioIsVerified)
{
    const std::optional<LostSpot> right = lost_spot(true);
    const std::optional<LostSpot> wrong = lost_spot(false);
    ASSERT_TRUE(right && wrong);
    const std::string confirms = "; the encoder's music CRC confirms the audio.\n";
    struct Case {
        const char* what;
        const LostSpot& spot;
        bool to_pipe;
        bool tag_untrusted;  // the tag's own CRC broken
        std::string ending;
        bool not_verified;
        int status;
        bool output_right;
    };
    const Case cases[] = {
        {"right guess", *right, false, false, confirms, false, 0, true},
        {"right guess, to a pipe", *right, true, false, confirms, false, 0, true},
        {"wrong guess", *wrong, false, false, "; the encoder's music CRC confirms the audio, 1 guessed frames chosen again.\n",
         false, 0, true},
        {"wrong guess, to a pipe", *wrong, true, false, "; the encoder's music CRC does not confirm the audio.\n", true,
         6, false},
        {"wrong guess, no tag to trust", *wrong, false, true, ".\n", true, 6, false},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        Bytes original = c.spot.original;
        Bytes damaged = c.spot.damaged;
        if (c.tag_untrusted) {
            const std::size_t tag_crc = lame_tag_at(original, first_frame_of(original)) + 34;
            original[tag_crc] ^= 0x40;  // not an LF or CR either way
            damaged[tag_crc] ^= 0x40;
        }
        write_file(dir / "in.mp3", as_text(damaged));
        // --check previews the same: what the music CRC says of the audio as first planned.
        const std::uint64_t whole = c.spot.plan.frames_made_whole;
        const std::uint64_t decided = c.spot.plan.spots_decided;
        const std::string preview = "  the guided repair would make " + std::to_string(whole) +
                                    (whole == 1 ? " frame whole: " : " frames whole: ") + std::to_string(decided) +
                                    (decided == 1 ? " spot" : " spots") + " decided by the bitstream, 1 guessed" +
                                    (c.tag_untrusted ? ""
                                     : &c.spot == &*right
                                         ? "; the encoder's music CRC confirms the audio"
                                         : "; the encoder's music CRC does not confirm the audio (-g writing a file "
                                           "chooses the guessed frames again by it)") +
                                    "\n";
        const Outcome checked = run_kelbrin({.args = {"--check", "in.mp3"}, .cwd = dir.path()});
        EXPECT_NE(checked.out.find(preview), std::string::npos) << c.what << "\n" << checked.out;
        const Outcome outcome =
            run_kelbrin({.args = {"-g", "in.mp3", c.to_pipe ? "-" : "out.mp3"}, .cwd = dir.path()});
        const std::string output = c.to_pipe ? outcome.out : read_file(dir / "out.mp3");
        const std::string talk = c.to_pipe ? outcome.err : outcome.out;
        std::string expected = banners + count_line(0) + "Guided repair: " +
                               std::to_string(c.spot.plan.frames_made_whole) + " frames made whole; " +
                               std::to_string(c.spot.plan.spots_decided) + " spots decided by the bitstream, 1 guessed" +
                               c.ending;
        if (c.not_verified)
            expected += "Not verified: 1 spots guessed in 1 frames, at bytes " + std::to_string(c.spot.frame) + ".\n";
        EXPECT_EQ(outcome.exit_status, c.status) << c.what;
        EXPECT_EQ(talk, expected) << c.what;
        EXPECT_EQ(output == as_text(original), c.output_right) << c.what;
        EXPECT_EQ(output.size(), original.size()) << c.what;
    }
}

// What the music CRC said, in the line after the count, and whether the
// guesses count as verified (status 0) or not (status 6): a match the wide
// search found is written but verifies nothing.
TEST(GuidedCli, MusicCrcLineAndStatusForEachVerdict)
{
    guided::GuidedPlan plan;
    plan.mpeg = true;
    plan.frames_made_whole = 21;
    plan.spots_decided = 15;
    plan.spots_guessed = 6;
    plan.frames_guessed = 5;
    plan.guessed_at = {33898, 114146, 435139};
    plan.frames_chosen_again = 3;
    const std::string counts = "Guided repair: 21 frames made whole; 15 spots decided by the bitstream, 6 guessed";
    const std::string not_verified = "Not verified: 6 spots guessed in 5 frames, at bytes 33898, 114146, 435139, ....\n";
    struct Case {
        guided::MusicCheck music;
        std::string ending;
        bool unverified;
    };
    const Case cases[] = {
        {guided::MusicCheck::absent, ".\n", true},
        {guided::MusicCheck::confirms, "; the encoder's music CRC confirms the audio.\n", false},
        {guided::MusicCheck::confirms_after_search,
         "; the encoder's music CRC confirms the audio, 3 guessed frames chosen again.\n", false},
        {guided::MusicCheck::matches_after_wide_search,
         "; the encoder's music CRC matches the audio with 3 guessed frames chosen again, among too many "
         "combinations to prove them.\n",
         true},
        {guided::MusicCheck::differs, "; the encoder's music CRC does not confirm the audio.\n", true},
    };
    for (const Case& c : cases) {
        plan.music = c.music;
        EXPECT_EQ(guided_plan_line(plan, ""), counts + c.ending + (c.unverified ? not_verified : ""))
            << static_cast<int>(c.music);
        EXPECT_EQ(has_unverified_guesses(plan), c.unverified) << static_cast<int>(c.music);
    }
}

// With -t and -i the status is 6 when any file kept guesses nothing verified (and
// none failed), quiet or not; 0 when every guess was verified.
TEST(GuidedCli, TargetAndInPlaceStatusSayWhetherEveryGuessWasVerified)
{
    const std::optional<LostSpot> right = lost_spot(true);
    const std::optional<LostSpot> wrong = lost_spot(false);
    ASSERT_TRUE(right && wrong);
    ScratchDir dir;
    fs::create_directory(dir / "fixed");
    write_file(dir / "right.mp3", as_text(right->damaged));
    write_file(dir / "wrong.mp3", as_text(wrong->damaged));
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    for (const Case& c : {Case{{"-g", "-f", "-t", "fixed", "right.mp3", "wrong.mp3"}, 0},
                          Case{{"-g", "-f", "-q", "-t", "fixed", "right.mp3"}, 0}}) {
        const Outcome outcome = run_kelbrin({.args = c.args, .cwd = dir.path()});
        EXPECT_EQ(outcome.exit_status, c.status) << outcome.out << outcome.err;
    }
    EXPECT_EQ(read_file(dir / "fixed" / "wrong.mp3"), as_text(wrong->original));
    // The same wrong guess with no tag to trust: not verified.
    Bytes untrusted = wrong->damaged;
    untrusted[lame_tag_at(untrusted, first_frame_of(untrusted)) + 34] ^= 0x40;
    write_file(dir / "untrusted.mp3", as_text(untrusted));
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-g", "-f", "-t", "fixed", "right.mp3", "untrusted.mp3"},
                                                 std::vector<std::string>{"-g", "-f", "-q", "-t", "fixed", "untrusted.mp3"}}) {
        const Outcome outcome = run_kelbrin({.args = args, .cwd = dir.path()});
        EXPECT_EQ(outcome.exit_status, 6) << outcome.out << outcome.err;
    }
    // In place the same: the file is written over, so the search mends it.
    const Outcome mended = run_kelbrin({.args = {"-q", "-i", "-g", "wrong.mp3"}, .cwd = dir.path()});
    EXPECT_EQ(mended.exit_status, 0) << mended.err;
    EXPECT_EQ(read_file(dir / "wrong.mp3"), as_text(wrong->original));
    const Outcome unverified = run_kelbrin({.args = {"-q", "-i", "-g", "untrusted.mp3"}, .cwd = dir.path()});
    EXPECT_EQ(unverified.exit_status, 6) << unverified.err;
}

}  // namespace
}  // namespace kelbrin
