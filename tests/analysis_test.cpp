// The analysis behind --check, in-process: frame headers, the frame walker
// and the line-ending counts, fed in blocks of every awkward size.
#include "analysis/analyze_stream.h"
#include "analysis/background_analysis.h"
#include "analysis/judge.h"
#include "analysis/line_endings.h"
#include "analysis/mpeg_frames.h"
#include "analysis/scan.h"
#include "platform/files.h"
#include "tests/fixture_bytes.h"
#include "tests/memory_streams.h"
#include "tests/texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <tuple>

namespace kelbrin {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;

// Feeds the walker `block` bytes at a time, so that a test can choose where the stream is cut, and
// returns what finish() reports. The std::min keeps the last piece inside the buffer. A block of 0
// would never advance; empty bytes go straight to finish().
FrameReport walk(const Bytes& bytes, std::size_t block)
{
    FrameWalker walker;
    for (std::size_t at = 0; at < bytes.size(); at += block)
        walker.add(bytes.data() + at, std::min(block, bytes.size() - at));
    return walker.finish();
}

// Goes through a real file and open_for_reading(), so the analysis runs on an OpenFile rather than
// on memory. The random number in the name keeps tests that run at the same time from sharing a
// file.
Analysis analyze(const Bytes& bytes)
{
    std::random_device entropy;
    const fs::path path = fs::temp_directory_path() / ("kelbrin-analysis-" + std::to_string(entropy()));
    // The stream is a temporary that ends with this statement, which flushes and closes the file
    // before it is opened again below. Binary mode matters: in text mode Windows would add CRs to
    // the very bytes under test.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                 static_cast<std::streamsize>(bytes.size()));
    Analysis analysis;
    {
        // The inner block ends the life of `file` before the path is removed, because Windows does
        // not normally delete a file that is still open.
        OpenFile file;
        EXPECT_EQ(open_for_reading(path.string(), file), 0);
        analysis = analyze_stream(file);
    }
    fs::remove(path);
    return analysis;
}

// A four-byte header and what parse_frame_header() must read from it. The version is kept times
// ten, so that 2.5 fits an int as 25.
struct HeaderCase {
    unsigned char bytes[4];
    int version_x10, layer, bitrate_kbps, sample_rate;
    std::size_t length;
};

TEST(FrameHeaders, LengthsForEachVersionAndLayer)
{
    // The lengths follow from bitrate and sample rate, rounded down: the first row is 144 * 128000
    // / 44100 = 417.96, so 417, and the padding bit of the second adds one. Version 2 layer III
    // has half the samples per frame, so 72 * 64000 / 22050 gives 208. The last row comes to 144 *
    // 160000 / 8000 + 1 = 2881, which max_frame_length has to equal.
    for (const HeaderCase& c : {
             HeaderCase{{0xFF, 0xFB, 0x90, 0x64}, 10, 3, 128, 44100, 417},  // the classic
             HeaderCase{{0xFF, 0xFB, 0x92, 0x64}, 10, 3, 128, 44100, 418},  // padded
             HeaderCase{{0xFF, 0xFD, 0xA4, 0xC0}, 10, 2, 192, 48000, 576},
             HeaderCase{{0xFF, 0xFF, 0x18, 0x00}, 10, 1, 32, 32000, 48},
             HeaderCase{{0xFF, 0xF3, 0x80, 0xC4}, 20, 3, 64, 22050, 208},
             HeaderCase{{0xFF, 0xE3, 0xE8, 0xC0}, 25, 3, 160, 8000, 1440},
             HeaderCase{{0xFF, 0xE5, 0xEA, 0xC0}, 25, 2, 160, 8000, max_frame_length},
         }) {
        const auto header = parse_frame_header(c.bytes);
        // Ends the test on a rejected header, since the checks below dereference the optional.
        ASSERT_TRUE(header.has_value());
        EXPECT_EQ(header->version_x10, c.version_x10);
        EXPECT_EQ(header->layer, c.layer);
        EXPECT_EQ(header->bitrate_kbps, c.bitrate_kbps);
        EXPECT_EQ(header->sample_rate, c.sample_rate);
        EXPECT_EQ(header->length, c.length);
    }
}

TEST(FrameHeaders, InvalidOnesAreRejected)
{
    // Each row is the valid header FF FB 90 64 with a single byte changed, so a rejection can only
    // come from the field named beside it.
    const unsigned char rejected[][4] = {
        {0xFF, 0x1B, 0x90, 0x64},  // sync bits incomplete
        {0xFF, 0xEB, 0x90, 0x64},  // reserved version
        {0xFF, 0xF9, 0x90, 0x64},  // reserved layer
        {0xFF, 0xFB, 0xF0, 0x64},  // bad bitrate
        {0xFF, 0xFB, 0x9C, 0x64},  // reserved sample rate
        {0xFF, 0xFB, 0x90, 0x66},  // reserved emphasis
    };
    for (const auto& bytes : rejected)
        EXPECT_FALSE(parse_frame_header(bytes).has_value());
}

TEST(FrameHeaders, FreeFormatHasNoLengthOfItsOwn)
{
    // The third byte, 0x02, has a bitrate index of 0, which means free format, and the padding bit
    // set. Without a bitrate there is nothing to compute a length from, so the length stays 0 and
    // cannot serve as the step to the next header.
    const unsigned char bytes[] = {0xFF, 0xFB, 0x02, 0x64};
    const auto header = parse_frame_header(bytes);
    ASSERT_TRUE(header.has_value());
    EXPECT_TRUE(header->free_format);
    EXPECT_TRUE(header->padding);
    EXPECT_EQ(header->length, 0u);
}

// A test's name from the file it reads: "two-id3v2.mp3" gives two_id3v2_mp3.
std::string case_name(const std::string& path)
{
    // Without a slash rfind() gives npos, and npos + 1 wraps to 0, so the whole name is kept.
    std::string name = path.substr(path.rfind('/') + 1);
    // GoogleTest takes only letters, digits and underscores in the name of a parameterized test,
    // and the names within a suite must differ. The cast is needed because isalnum() is undefined
    // for negative char values.
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return name;
}

// What a walk over one undamaged fixture must report. `frames` leaves out the info frame, and
// `declared` is the count the file states about itself, nullopt where it states none.
struct FixtureCase {
    const char* name;
    std::uint64_t frames;
    std::optional<std::uint64_t> declared;
    std::uint64_t id3v2_bytes;
    bool id3v1;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Without it a failure would show the parameter as raw bytes.
void PrintTo(const FixtureCase& c, std::ostream* out) { *out << c.name; }

class Fixtures : public testing::TestWithParam<FixtureCase> {};

// The frame counts are what mpg123 counts (checked in CI by mpg123_frames).
INSTANTIATE_TEST_SUITE_P(
    Analysis, Fixtures,
    testing::Values(FixtureCase{"cbr-44k-stereo-id3v2.mp3", 78, 78, 125, false},
                    FixtureCase{"vbr-44k-mono-id3v1.mp3", 78, 78, 0, true},
                    FixtureCase{"cbr-22k-stereo-noinfo.mp3", 79, std::nullopt, 0, false},
                    FixtureCase{"vbr-8k-mono-both-tags.mp3", 30, 30, 125, true},
                    FixtureCase{"layer2-44k-mono.mp2", 77, std::nullopt, 0, false}),
    [](const auto& info) { return case_name(info.param.name); });

TEST_P(Fixtures, AsTheyAreTheChainIsWhole)
{
    const FixtureCase& c = GetParam();
    const Bytes bytes = fixture(c.name);
    ASSERT_FALSE(bytes.empty());
    // Blocks of 1 split every header and tag between calls of add(), blocks of 7 move the cuts
    // through them, and the last size passes the whole file in one call. The report must not
    // depend on which it was.
    for (const std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, bytes.size()}) {
        SCOPED_TRACE(block);
        const FrameReport report = walk(bytes, block);
        EXPECT_EQ(report.frames, c.frames);
        EXPECT_EQ(report.declared_frames, c.declared);
        EXPECT_EQ(report.chain_breaks, 0u);
        EXPECT_EQ(report.bytes_outside_frames, 0u);
        EXPECT_EQ(report.id3v2_bytes, c.id3v2_bytes);
        EXPECT_EQ(report.id3v1, c.id3v1);
        EXPECT_FALSE(report.last_frame_truncated);
    }
}

TEST_P(Fixtures, CookedTheChainBreaksAndTheRepairedFormIsWhole)
{
    const FixtureCase& c = GetParam();
    const Bytes original = fixture(c.name);
    const Analysis analysis = analyze(cooked(original));
    EXPECT_EQ(analysis.judgement.verdict, Verdict::cooked);
    // Cooking puts one CR before every LF, so the repair has to drop as many CRs as the original
    // has LFs. A pair the original had itself becomes CR CR LF and loses only one of its two CRs.
    EXPECT_EQ(analysis.drunk_spots, static_cast<std::uint64_t>(std::count(original.begin(), original.end(), '\n')));
    EXPECT_GT(analysis.as_is.chain_breaks, 0u);
    EXPECT_EQ(analysis.repaired.chain_breaks, 0u);
    EXPECT_EQ(analysis.repaired.frames, c.frames);
    EXPECT_EQ(analysis.repaired.bytes_outside_frames, 0u);
}

TEST_P(Fixtures, CookedTwiceIsToldApart)
{
    // Each LF is now CR CR LF. One repair makes that CR LF, which is still a byte too many in the
    // frame, so the repaired chain breaks as well.
    const Analysis analysis = analyze(cooked(cooked(fixture(GetParam().name))));
    EXPECT_EQ(analysis.judgement.verdict, Verdict::cooked_twice);
    EXPECT_GT(analysis.repaired.chain_breaks, 0u);  // one repair is not enough
}

TEST_P(Fixtures, TruncatedInTheMiddleOfAFrame)
{
    Bytes bytes = fixture(GetParam().name);
    // Walked before the resize, because the same buffer is then cut in half.
    const FrameReport whole = walk(bytes, bytes.size());
    bytes.resize(bytes.size() / 2);
    const FrameReport report = walk(bytes, 4096);
    EXPECT_TRUE(report.found());
    EXPECT_LT(report.frames, whole.frames);
    // A stream that simply ends is not a break: the chain is sound up to the cut.
    EXPECT_EQ(report.chain_breaks, 0u);
}

// The walker's harder cases, each made by make-fixtures.sh; frame counts as
// mpg123 counts them (one-frame-ape.mp3: mpg123 decodes it but gives no count).
struct OddStreamCase {
    const char* name;
    std::uint64_t frames;
    std::uint64_t streams;
    std::optional<std::uint64_t> declared;
    // In concatenated.mp3 this and `declared` are both 5 while the streams hold 16 frames
    // together. A declared count speaks for the first stream, so this is the number to hold it
    // against, not `frames`.
    std::uint64_t first_stream_frames;
    std::uint64_t id3v2_bytes;
    int id3v2_tags;
    // Tags in the middle of a file are counted in `tags_between` and not in the ID3v2 and ID3v1
    // fields. That is why concatenated.mp3, with three such tags, expects 380 here but 0 ID3v2
    // tags and no ID3v1.
    std::uint64_t tags_between, ape_bytes, lyrics3_bytes;
    bool id3v1;
    bool free_format;
};

void PrintTo(const OddStreamCase& c, std::ostream* out) { *out << c.name; }

class OddStreams : public testing::TestWithParam<OddStreamCase> {};

INSTANTIATE_TEST_SUITE_P(
    Analysis, OddStreams,
    testing::Values(
        // lame with ID3v1 + lame at 22.05 kHz with ID3v2 and ID3v1 + twolame at 48 kHz.
        OddStreamCase{"concatenated.mp3", 16, 3, 5, 5, 0, 0, 380, 0, 0, false, false},
        OddStreamCase{"free-format.mp3", 5, 1, 5, 5, 0, 0, 0, 0, 0, false, true},
        OddStreamCase{"lyrics3-id3v1.mp3", 4, 1, std::nullopt, 4, 0, 0, 0, 0, 59, true, false},
        OddStreamCase{"two-id3v2.mp3", 5, 1, std::nullopt, 5, 53, 2, 0, 0, 0, false, false},
        OddStreamCase{"two-frames-id3v1.mp3", 2, 1, std::nullopt, 2, 0, 0, 0, 0, 0, true, false},
        OddStreamCase{"one-frame-ape.mp3", 1, 1, std::nullopt, 1, 0, 0, 0, 93, 0, false, false},
        OddStreamCase{"ffmpeg-32k.mp2", 3, 1, std::nullopt, 3, 0, 0, 0, 0, 0, false, false}),
    [](const auto& info) { return case_name(info.param.name); });

TEST_P(OddStreams, EveryFrameAndTagAccountedFor)
{
    const OddStreamCase& c = GetParam();
    const Bytes bytes = fixture(c.name);
    ASSERT_FALSE(bytes.empty());
    for (const std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, bytes.size()}) {
        SCOPED_TRACE(block);
        const FrameReport report = walk(bytes, block);
        EXPECT_EQ(report.frames, c.frames);
        EXPECT_EQ(report.stream_count, c.streams);
        EXPECT_EQ(report.declared_frames, c.declared);
        EXPECT_EQ(report.first_stream_frames(), c.first_stream_frames);
        EXPECT_EQ(report.chain_breaks, 0u);
        EXPECT_EQ(report.bytes_outside_frames, 0u);
        EXPECT_EQ(report.id3v2_bytes, c.id3v2_bytes);
        EXPECT_EQ(report.id3v2_tags, c.id3v2_tags);
        EXPECT_EQ(report.tag_bytes_between, c.tags_between);
        EXPECT_EQ(report.ape_bytes, c.ape_bytes);
        EXPECT_EQ(report.lyrics3_bytes, c.lyrics3_bytes);
        EXPECT_EQ(report.id3v1, c.id3v1);
        // The next line dereferences `first`, which holds a header only if a stream was found.
        ASSERT_TRUE(report.found());
        EXPECT_EQ(report.first->free_format, c.free_format);
        EXPECT_FALSE(report.last_frame_truncated);
    }
}

// Every fixture, as it is and damaged each way, gets the verdict it should.
struct DamageCase {
    const char* name;
    // False for a file without a single LF. Cooking and losing CRs then change nothing, and no
    // damage can be told.
    bool has_lfs;
    bool own_crlf_in_audio;  // a CR LF pair of its own, inside a frame
};

void PrintTo(const DamageCase& c, std::ostream* out) { *out << c.name; }

class Damage : public testing::TestWithParam<DamageCase> {};

INSTANTIATE_TEST_SUITE_P(
    Analysis, Damage,
    testing::Values(DamageCase{"cbr-44k-stereo-id3v2.mp3", true, false},
                    DamageCase{"vbr-44k-mono-id3v1.mp3", true, false},
                    DamageCase{"cbr-22k-stereo-noinfo.mp3", true, true},
                    DamageCase{"vbr-8k-mono-both-tags.mp3", true, false},
                    DamageCase{"layer2-44k-mono.mp2", true, true}, DamageCase{"concatenated.mp3", true, false},
                    DamageCase{"free-format.mp3", true, false}, DamageCase{"lyrics3-id3v1.mp3", true, false},
                    DamageCase{"two-id3v2.mp3", true, false}, DamageCase{"two-frames-id3v1.mp3", true, false},
                    DamageCase{"one-frame-ape.mp3", false, false}, DamageCase{"ffmpeg-32k.mp2", true, false},
                    DamageCase{"../../sample/tone.mp3", true, true}),
    [](const auto& info) { return case_name(info.param.name); });

TEST_P(Damage, EachKindIsNamed)
{
    const DamageCase& c = GetParam();
    const Bytes original = fixture(c.name);
    ASSERT_FALSE(original.empty());
    // Replaces the expected verdict for a file without LFs, whose five variants are all the same
    // bytes.
    const auto unless_no_lf = [&](Verdict verdict) { return c.has_lfs ? verdict : Verdict::nothing_to_repair; };
    struct Variant {
        const char* kind;
        Bytes bytes;
        Verdict verdict;
    };
    // The kinds differ in what they do to a pair the file already had. From "a LF b CR LF c",
    // blind cooking makes "a CR LF b CR CR LF c", careful cooking "a CR LF b CR LF c", and losing
    // the CRs "a LF b LF c". A file with no pair of its own therefore cannot show careful cooking
    // or lost CRs.
    for (const Variant& v : {
             Variant{"as it is", original, unless_no_lf(Verdict::not_damaged)},
             Variant{"cooked", cooked(original), unless_no_lf(Verdict::cooked)},
             // Without a CR LF pair of its own, careful cooking gives the same bytes as blind.
             Variant{"cooked carefully", carefully_cooked(original),
                     unless_no_lf(c.own_crlf_in_audio ? Verdict::cooked_carefully : Verdict::cooked)},
             Variant{"cooked twice", cooked(cooked(original)), unless_no_lf(Verdict::cooked_twice)},
             Variant{"CRs lost", crs_lost(original),
                     unless_no_lf(c.own_crlf_in_audio ? Verdict::crs_lost : Verdict::not_damaged)},
         }) {
        SCOPED_TRACE(v.kind);
        const Analysis analysis = analyze(v.bytes);
        EXPECT_EQ(analysis.judgement.verdict, v.verdict);
        // This also holds for the "CRs lost" variant of a file without a pair of its own, since
        // nothing was taken from it.
        if (v.bytes == original && c.has_lfs) {
            EXPECT_EQ(analysis.judgement.basis, Basis::frame_chain);
        }
    }
}

// Compares two reports value by value through tuples. A field added to FrameReport has to be added
// to the tuple too, or the test below will not notice when it depends on the block size. Of the
// first header only its presence is compared.
bool same_report(const FrameReport& a, const FrameReport& b)
{
    auto fields = [](const FrameReport& r) {
        return std::make_tuple(r.stream_length, r.frames, r.chain_breaks, r.bytes_outside_frames,
                               r.last_frame_truncated, r.found(), r.declared_frames, r.id3v2_bytes, r.id3v2_tags,
                               r.id3v2_past_end, r.first_frame_cut, r.id3v1, r.ape_bytes, r.lyrics3_bytes, r.tag_bytes_between,
                               r.short_frames, r.short_frames_holding_lfs, r.bytes_missing, r.tags_short,
                               r.long_frames, r.bytes_extra, r.stream_count, r.first_stream_frames());
    };
    return fields(a) == fields(b);
}

TEST_P(Damage, TheWalkIsTheSameHoweverTheStreamIsCut)
{
    const Bytes original = fixture(GetParam().name);
    // The damaged forms matter most here: after a break or a slip the walker has to look for the
    // next header, and the bytes it needs for that may arrive in a later call.
    for (const Bytes& bytes : {original, cooked(original), carefully_cooked(original), crs_lost(original)}) {
        const FrameReport whole = walk(bytes, bytes.size());
        // Sizes one apart, such as 8700 and 8701, put their second cuts two bytes apart, their
        // third cuts three, and so on, so the cuts fall at different places in the frames.
        for (const std::size_t block : {1, 3, 1000, 8700, 8701, 17000})
            EXPECT_TRUE(same_report(walk(bytes, block), whole)) << block;
    }
}

TEST(Judge, ALaterLfInATagDoesNotMakeACookedFileUndamaged)
{
    Bytes bytes = cooked(fixture("vbr-44k-mono-id3v1.mp3"));
    // An ID3v1 tag is the last 128 bytes of the file; its last byte is the genre and the one
    // before it the track number, hence size - 2.
    bytes[bytes.size() - 2] = '\n';  // ID3v1 track number 10, set after the transfer
    const Analysis analysis = analyze(bytes);
    // Every other LF got its CR from cooking, so the one set by hand is the only bare one. It must
    // not lower the verdict or its sureness.
    EXPECT_EQ(analysis.line_endings.bare_lfs(), 1u);
    EXPECT_EQ(analysis.judgement.verdict, Verdict::cooked);
    EXPECT_EQ(analysis.judgement.sureness, Sureness::sure);
}

TEST(Judge, ACrLfPairInTheId3v2TagMakesTheTagShortOnceRepaired)
{
    // A comment written on Windows: the tag holds a CR LF pair of its own.
    const std::string text = "line one\r\nline two";
    // Ten bytes of ID3v2.3 header, with the size in the last four filled in once the tag is
    // complete.
    Bytes tag = {'I', 'D', '3', 3, 0, 0, 0, 0, 0, 0};
    // The frame's size counts what follows its own ten-byte header: one byte of encoding, three of
    // language, the NUL of an empty description, then the text. That is 5 + 18 = 23.
    const Bytes comment = {'C', 'O', 'M', 'M', 0, 0, 0, static_cast<unsigned char>(text.size() + 5), 0, 0,
                           0, 'e', 'n', 'g', 0};
    tag.insert(tag.end(), comment.begin(), comment.end());
    tag.insert(tag.end(), text.begin(), text.end());
    // The tag's size leaves out its ten-byte header: 43 - 10 = 33. ID3v2 stores seven bits per
    // byte, so this single byte is enough only while the size stays below 128. Neither 23 nor 33
    // is the value of a CR or LF, so cooking touches nothing but the text of the tag.
    tag[9] = static_cast<unsigned char>(tag.size() - 10);
    Bytes original = tag;
    const Bytes audio = fixture("vbr-44k-mono-id3v1.mp3");  // no CR LF pair of its own
    original.insert(original.end(), audio.begin(), audio.end());

    EXPECT_EQ(analyze(original).judgement.verdict, Verdict::not_damaged);
    EXPECT_EQ(analyze(cooked(original)).judgement.verdict, Verdict::cooked);
    // Careful cooking leaves the tag's pair alone, but the repair cannot tell it from a cooked LF
    // and drops its CR. The tag then holds 32 bytes where its header says 33, which is the trace
    // the verdict rests on.
    const Analysis careful = analyze(carefully_cooked(original));
    EXPECT_EQ(careful.repaired.tags_short, 1u);
    EXPECT_EQ(careful.judgement.verdict, Verdict::cooked_carefully);
    // Here the CR is gone before any repair, so the tag is already short in the stream as it is.
    const Analysis lost = analyze(crs_lost(original));
    EXPECT_EQ(lost.as_is.tags_short, 1u);
    EXPECT_EQ(lost.judgement.verdict, Verdict::crs_lost);
}

TEST(Judge, CutShortInsideTheFirstFrameOrTheTag)
{
    // The first 0x1A of these falls inside the first frame, or inside the ID3v2 tag.
    for (const char* name : {"vbr-44k-mono-id3v1.mp3", "cbr-44k-stereo-id3v2.mp3", "layer2-44k-mono.mp2"}) {
        SCOPED_TRACE(name);
        const Bytes whole = fixture(name);
        // A Windows text-mode read takes 0x1A for the end of the file, so a transfer of that kind
        // stops just before it.
        const Bytes cut(whole.begin(), std::find(whole.begin(), whole.end(), 0x1A));
        // Guards the premise: with no early 0x1A, std::find would run on or reach the end, and the
        // cut would no longer fall inside the first frame or the tag.
        ASSERT_LT(cut.size(), 600u);
        EXPECT_EQ(analyze(cut).judgement.verdict, Verdict::cut_short);
    }
}

TEST(Judge, CutShortAtAByte0x1A)
{
    const Bytes tone = fixture("../../sample/tone.mp3");
    // Starts 1000 bytes in, so that there is audio before the cut. The verdict can then rest on
    // the info header, which declares more frames than are left.
    const auto cut = std::find(tone.begin() + 1000, tone.end(), 0x1A);
    const Analysis analysis = analyze(Bytes(tone.begin(), cut));
    EXPECT_EQ(analysis.judgement.verdict, Verdict::cut_short);
    EXPECT_EQ(analysis.judgement.basis, Basis::info_header);
}

TEST(FrameWalker, ShortAndLongFramesAreFollowed)
{
    // A CR taken from a frame's LF (short by one) and one put before another
    // LF (long by one): both are slips the walk follows, not breaks it loses.
    const Bytes original = fixture("vbr-44k-mono-id3v1.mp3");
    Bytes damaged = original;
    const auto first_lf_at = static_cast<std::uint64_t>(std::find(damaged.begin() + 1000, damaged.end(), '\n') -
                                                        damaged.begin());
    // If no LF was found the position equals the size, and the erase below would take an unrelated
    // byte.
    ASSERT_LT(first_lf_at, damaged.size());
    // This fixture has no CR LF pair, so the byte erased is whatever stands before the LF. The
    // walk is concerned with the frame's length, and that becomes one too small either way.
    damaged.erase(damaged.begin() + static_cast<std::ptrdiff_t>(first_lf_at) - 1);  // a frame one byte short
    // Searched afresh because the erase invalidated iterators, and from 10000 on so that the long
    // frame is well away from the short one.
    const auto later_lf = std::find(damaged.begin() + 10000, damaged.end(), '\n');
    ASSERT_NE(later_lf, damaged.end());
    damaged.insert(later_lf, '\r');
    // Uses the walker directly instead of walk(), because the callback must be in place before the
    // first bytes are added.
    FrameWalker walker;
    std::vector<FrameSeen> seen;
    walker.on_frame([&](const FrameSeen& frame) { seen.push_back(frame); });
    for (std::size_t at = 0; at < damaged.size(); at += 4096)
        walker.add(damaged.data() + at, std::min<std::size_t>(4096, damaged.size() - at));
    const FrameReport report = walker.finish();
    ASSERT_EQ(seen.size(), 79u);  // the info frame too
    EXPECT_FALSE(seen.front().audio);
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const FrameSeen& f) { return f.slip == -1; }), 1);
    EXPECT_EQ(std::count_if(seen.begin(), seen.end(), [](const FrameSeen& f) { return f.slip == 1; }), 1);
    const auto short_one = std::find_if(seen.begin(), seen.end(), [](const FrameSeen& f) { return f.slip == -1; });
    // Everything before the erased byte kept its offset, so the original position of the LF can be
    // held against the frame's start and its declared end.
    EXPECT_LT(short_one->offset, first_lf_at);
    EXPECT_GT(short_one->offset + short_one->declared_length, first_lf_at);
    EXPECT_EQ(report.frames, 78u);
    EXPECT_EQ(report.short_frames, 1u);
    EXPECT_EQ(report.bytes_missing, 1u);
    EXPECT_EQ(report.long_frames, 1u);
    EXPECT_EQ(report.bytes_extra, 1u);
    // Each slip counts as a break of the chain even though the walk goes on at the next frame.
    EXPECT_EQ(report.chain_breaks, 2u);
    // Only the inserted byte lies outside the frames; the missing one leaves nothing behind to
    // count.
    EXPECT_EQ(report.bytes_outside_frames, 1u);
}

TEST(FrameWalker, AfterABreakOneHeaderIsNotBelieved)
{
    // Frames, then junk holding a single header of the same stream (its
    // next header is not where its length says), then the frames again.
    const Bytes audio = fixture("cbr-22k-stereo-noinfo.mp3");
    // The fixture has neither a tag nor an info frame at its start, so stepping ten times by the
    // header's length gives the end of exactly ten audio frames.
    std::size_t ten_frames = 0;
    for (int i = 0; i < 10; ++i)
        ten_frames += parse_frame_header(audio.data() + ten_frames)->length;
    Bytes bytes(audio.begin(), audio.begin() + static_cast<std::ptrdiff_t>(ten_frames));
    // A frame header starts with 0xFF, so filler of 0x55 offers no other candidate than the header
    // copied in at offset 100.
    Bytes junk(600, 0x55);
    std::copy(audio.begin(), audio.begin() + 4, junk.begin() + 100);
    bytes.insert(bytes.end(), junk.begin(), junk.end());
    bytes.insert(bytes.end(), audio.begin(), audio.end());
    const FrameReport report = walk(bytes, 4096);
    EXPECT_EQ(report.frames, 10u + 79u);
    EXPECT_EQ(report.chain_breaks, 1u);
    // All 600 bytes count as outside, the copied header included. Had the walker believed it, part
    // of the junk would have passed for a frame and this number would be smaller.
    EXPECT_EQ(report.bytes_outside_frames, 600u);
}

TEST(FrameWalker, RandomBytesAreNotMpeg)
{
    for (const unsigned seed : {1u, 2u, 3u, 4u}) {
        std::mt19937 generator(seed);
        // In a million random bytes the eleven sync bits turn up about 2^20 / 2^11 = 512 times,
        // and some of those headers are valid by chance. A single one must not be enough for
        // found(). The fixed seeds give the same bytes on every run.
        Bytes bytes(1 << 20);
        for (unsigned char& byte : bytes)
            byte = static_cast<unsigned char>(generator());
        EXPECT_FALSE(walk(bytes, 65536).found()) << "seed " << seed;
    }
}

TEST(FrameWalker, Id3v2SizePastTheEnd)
{
    // Four size bytes of 0x7F carry seven bits each, 28 ones in all, or 0x0FFFFFFF: the largest
    // size a tag can state, far beyond these 5000 bytes.
    const unsigned char header[] = {'I', 'D', '3', 4, 0, 0, 0x7F, 0x7F, 0x7F, 0x7F};
    Bytes bytes(5000, 0xFF);
    std::copy(std::begin(header), std::end(header), bytes.begin());
    const FrameReport report = walk(bytes, 100);
    EXPECT_TRUE(report.id3v2_past_end);
    // The reported size is the declared one plus the ten-byte header, not what is there. The rest
    // of the stream counts as tag, so no byte is outside, although the 0xFF filling looks like the
    // start of headers.
    EXPECT_EQ(report.id3v2_bytes, 10u + 0x0FFFFFFF);
    EXPECT_FALSE(report.found());
    EXPECT_EQ(report.bytes_outside_frames, 0u);
}

TEST(FrameWalker, Id3v2FooterCounts)
{
    // A v2.4 tag with its footer flag: 10 + 20 + 10 bytes, then the frames.
    const Bytes audio = fixture("vbr-44k-mono-id3v1.mp3");
    // The 0x10 flag announces a footer, and the size of 20 covers neither header nor footer. The
    // footer's bytes are left zero here, so only the flag tells of it; ignoring it would leave ten
    // bytes outside the frames.
    const unsigned char header[] = {'I', 'D', '3', 4, 0, 0x10, 0, 0, 0, 20};
    Bytes bytes(40, 0);
    std::copy(std::begin(header), std::end(header), bytes.begin());
    bytes.insert(bytes.end(), audio.begin(), audio.end());
    const FrameReport report = walk(bytes, 999);
    EXPECT_EQ(report.id3v2_bytes, 40u);
    EXPECT_EQ(report.frames, 78u);
    EXPECT_EQ(report.bytes_outside_frames, 0u);
}

TEST(FrameWalker, EmptyStream)
{
    // With no bytes add() is never called, so this is finish() on a fresh walker.
    const FrameReport report = walk({}, 1);
    EXPECT_FALSE(report.found());
    EXPECT_EQ(report.stream_length, 0u);
    EXPECT_EQ(report.bytes_outside_frames, 0u);
}

TEST(LineEndings, CountsAlikeInAnyBlocks)
{
    std::mt19937 generator(5);
    // CR and LF each take two of the five places, so CR CR LF comes up at about 0.4 * 0.4 * 0.4 =
    // 6.4% of the positions, often enough to meet block edges of every size.
    static constexpr unsigned char alphabet[] = {'\r', '\n', 'x', '\r', '\n'};
    Bytes bytes(100000);
    for (unsigned char& byte : bytes)
        byte = alphabet[generator() % 5];
    LineEndingCounts expected;
    // Counts the slow and plain way, looking back from each LF. CR CR LF adds to both crlf_pairs
    // and lfs_after_cr_cr. The tests of i come first so that nothing before the buffer is read.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const bool lf = bytes[i] == '\n';
        expected.lfs += lf;
        expected.crs += bytes[i] == '\r';
        expected.crlf_pairs += lf && i >= 1 && bytes[i - 1] == '\r';
        expected.lfs_after_cr_cr += lf && i >= 2 && bytes[i - 1] == '\r' && bytes[i - 2] == '\r';
    }
    // In blocks of 1 both bytes before an LF came in earlier calls, so the counter has to carry
    // them over. 255, 256 and 257 lie on either side of a power of two, where code working in wide
    // steps changes to its remainder.
    for (const std::size_t block : {1, 2, 3, 255, 256, 257, 100000}) {
        LineEndingCounter counter;
        for (std::size_t at = 0; at < bytes.size(); at += block)
            counter.add(bytes.data() + at, std::min(block, bytes.size() - at));
        const LineEndingCounts& counts = counter.counts();
        EXPECT_EQ(counts.lfs, expected.lfs) << block;
        EXPECT_EQ(counts.crs, expected.crs) << block;
        EXPECT_EQ(counts.crlf_pairs, expected.crlf_pairs) << block;
        EXPECT_EQ(counts.lfs_after_cr_cr, expected.lfs_after_cr_cr) << block;
    }
}

// The kernels the engine picked against the portable ones; tests/kernel_test.cpp
// runs every other table the CPU has.
TEST(Scans, VectorFormsMatchThePlainOnes)
{
    std::mt19937 generator(9);
    static constexpr unsigned char alphabet[] = {'\r', '\n', 0xFF, 0xE0, 0xFB, 'x', 0x90, 0x44, 0xF3, 0x0C,
                                                 0xF0, 0x00, 0x1F, 0x20, 0x7F, 0x80, '\t', '\f', 0x1B, 0xE2};
    Bytes bytes(3000);
    for (unsigned char& byte : bytes)
        byte = alphabet[generator() % std::size(alphabet)];
    // Seventy start offsets take the data through every alignment within 64 bytes. The furthest
    // byte read is at 69 + 2000, inside the 3000.
    for (std::size_t from = 0; from < 70; ++from) {
        for (const std::size_t size : {0, 1, 2, 3, 63, 64, 65, 130, 2000}) {
            const ByteCounts plain = portable_kernel_set().count_bytes(bytes.data() + from, size, '\r', '\r');
            const ByteCounts fast = count_bytes(bytes.data() + from, size, '\r', '\r');
            ASSERT_EQ(fast.lfs, plain.lfs);
            ASSERT_EQ(fast.crs, plain.crs);
            ASSERT_EQ(fast.lfs_after_cr, plain.lfs_after_cr);
            ASSERT_EQ(fast.lfs_after_cr_cr, plain.lfs_after_cr_cr);
            ASSERT_EQ(fast.controls, plain.controls);
            ASSERT_EQ(fast.high, plain.high);
            // Goes on one byte past each hit of the portable form, so the two are compared from
            // hit to hit and not just on the first. Stepping by the portable result keeps a wrong
            // fast one from steering the loop.
            for (std::size_t at = from; at < from + size; at = portable_kernel_set().find_sync(bytes.data(), at, from + size) + 1)
                ASSERT_EQ(find_sync(bytes.data(), at, from + size), portable_kernel_set().find_sync(bytes.data(), at, from + size))
                    << from << " " << size << " " << at;
        }
    }
}

// Random-like bytes with exactly `lfs` LFs, none after a CR.
Bytes random_with_lfs(std::size_t size, std::size_t lfs, unsigned seed)
{
    std::mt19937 generator(seed);
    Bytes bytes(size);
    // Draws again on an LF, so that the only LFs are those placed below.
    for (unsigned char& byte : bytes)
        do
            byte = static_cast<unsigned char>(generator());
        while (byte == '\n');
    for (std::size_t i = 0; i < lfs; ++i) {
        // Spreads the LFs evenly and never at index 0, so there is a byte before each to look at.
        // For 1000 bytes and 3 LFs they land at 250, 500 and 749. The size must be well above the
        // number of LFs, or positions would coincide.
        const std::size_t at = 1 + (i + 1) * (size - 2) / (lfs + 1);
        bytes[at] = '\n';
        if (bytes[at - 1] == '\r')
            bytes[at - 1] = 'x';
    }
    return bytes;
}

Bytes text(const char* bytes)
{
    // Stops at the first NUL, so this is no use for bytes that contain one.
    return Bytes(bytes, bytes + std::strlen(bytes));
}

// Keeps the LFs and CR LF pairs that chance brings: 1 MiB holds about 4096 LFs.
Bytes random_bytes(std::size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    Bytes bytes(size);
    for (unsigned char& byte : bytes)
        byte = static_cast<unsigned char>(generator());
    return bytes;
}

// Bytes that are neither text nor random-like: mostly zeros.
Bytes sparse_with_lfs(std::size_t size, std::size_t lfs)
{
    Bytes bytes(size, 0);
    // Dividing by lfs + 2 keeps the last LF away from the end: 5000 bytes and 4 LFs give 833,
    // 1666, 2500 and 3333. The bytes before them are zeros, so none has a CR.
    for (std::size_t i = 0; i < lfs; ++i)
        bytes[(i + 1) * size / (lfs + 2)] = '\n';
    return bytes;
}

// Random data with `bare` of its LFs left without a CR after cooking.
Bytes cooked_with_bare_lfs(std::size_t bare)
{
    Bytes bytes = cooked(random_bytes(1 << 16, 21));
    // Inserted after cooking, at 100, 107, 114 and so on, so they get no CR. This leans on the
    // fixed seed: an LF that happened to land right behind a CR would make a pair instead of a
    // bare LF.
    for (std::size_t i = 0; i < bare; ++i)
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(100 + i * 7), '\n');
    return bytes;
}

TEST(Judge, WithoutAudioTheLineEndingsDecide)
{
    struct Case {
        const char* name;
        Bytes bytes;
        Verdict verdict;
        Sureness sureness;
        // How the odds are checked: HUGE_VAL asks for at least 1e9, another positive number for
        // that value, and 0 for exactly 0, except under cooked_carefully, where they are left
        // unchecked. The 16777216 below is 256^3: each of three LFs has one chance in 256 of a CR
        // before it.
        double odds;
    };
    const Bytes random = random_bytes(1 << 20, 17);
    for (const Case& c : {
             Case{"empty", {}, Verdict::nothing_to_repair, Sureness::sure, 0},
             Case{"no LF", text("a\rb"), Verdict::nothing_to_repair, Sureness::sure, 0},
             Case{"DOS text", text("hello\r\nworld\r\n"), Verdict::text_crlf, Sureness::sure, 0},
             Case{"Unix text", text("hello\nworld\n"), Verdict::not_damaged, Sureness::sure, 0},
             Case{"three LFs cooked", cooked(random_with_lfs(1000, 3, 1)), Verdict::cooked, Sureness::fairly_sure,
                  16777216},
             // Too few bytes to hold a CR LF pair by chance: no pair shows nothing.
             Case{"three LFs as they were", random_with_lfs(1000, 3, 1), Verdict::not_sure, Sureness::unsure, 0},
             Case{"random cooked", cooked(random), Verdict::cooked, Sureness::sure, HUGE_VAL},
             Case{"random never cooked", random, Verdict::not_damaged, Sureness::sure, 0},
             Case{"random cooked twice", cooked(cooked(random)), Verdict::cooked_twice, Sureness::sure, HUGE_VAL},
             // 1 MiB holds about 16 CR LF pairs of its own: blind cooking
             // makes them CR CR LF, careful cooking leaves them.
             Case{"random cooked carefully", carefully_cooked(random), Verdict::cooked_carefully,
                  Sureness::fairly_sure, 0},
             Case{"a few bare LFs added later", cooked_with_bare_lfs(3), Verdict::cooked, Sureness::likely, 0},
             Case{"not random-like", cooked(sparse_with_lfs(5000, 4)), Verdict::cooked, Sureness::unsure, 0},
         }) {
        SCOPED_TRACE(c.name);
        LineEndingCounter counter;
        counter.add(c.bytes.data(), c.bytes.size());
        // The last two arguments are default-made, so judge() has nothing but the line-ending
        // counts to go by.
        const Judgement judgement = judge(counter.counts(), {}, {});
        EXPECT_EQ(judgement.verdict, c.verdict);
        EXPECT_EQ(judgement.sureness, c.sureness);
        if (c.odds == HUGE_VAL) {
            EXPECT_GE(judgement.odds_against_chance, 1e9);
        } else if (c.odds > 0) {
            EXPECT_DOUBLE_EQ(judgement.odds_against_chance, c.odds);
        } else if (c.verdict != Verdict::cooked_carefully) {
            EXPECT_EQ(judgement.odds_against_chance, 0);
        }
    }
}

}  // namespace
}  // namespace kelbrin

namespace kelbrin {
namespace {

using namespace testing_support;

// The verdict worked out beside the repair is the one worked out alone,
// whatever the sizes of the reads that feed it; an analysis dropped half
// way ends at once.
TEST(BackgroundAnalysis, GivesTheVerdictOfTheAnalysisAlone)
{
    const Bytes careful = carefully_cooked(fixture("guided-pair-cbr.mp3"));
    MemorySource alone_source(careful);
    // The reference: the same bytes analysed in one go from memory, without the background object.
    const Analysis alone = analyze_stream(alone_source);
    for (const std::size_t read_size : {std::size_t{1000}, std::size_t{65536}, careful.size()}) {
        SCOPED_TRACE(read_size);
        BackgroundAnalysis background;
        for (std::size_t at = 0; at < careful.size(); at += read_size)
            background.add(careful.data() + at, std::min(read_size, careful.size() - at));
        const Analysis beside = background.finish();
        EXPECT_EQ(beside.judgement.verdict, alone.judgement.verdict);
        // Names the verdict itself as well, so that two equally wrong analyses would not pass for
        // agreement.
        EXPECT_EQ(beside.judgement.verdict, Verdict::cooked_carefully);
        EXPECT_EQ(beside.line_endings.crlf_pairs, alone.line_endings.crlf_pairs);
        EXPECT_EQ(beside.as_is.frames, alone.as_is.frames);
        EXPECT_EQ(beside.repaired.chain_breaks, alone.repaired.chain_breaks);
    }
    {
        // Destroyed without finish() and with half of the input never added. If the destructor
        // waited for the rest, the test would hang here rather than fail.
        BackgroundAnalysis dropped;
        dropped.add(careful.data(), careful.size() / 2);
    }  // returns: the thread is not left waiting for more
}

}  // namespace
}  // namespace kelbrin
