// The guided repair in-process: the Layer III tables and bitstream check on
// real lame frames, and the repair of carefully cooked, CR-lost and blindly
// cooked fixtures.
#include "formats/mpeg/layer2_check.h"
#include "formats/mpeg/layer3_check.h"
#include "formats/mpeg/layer3_tables.h"
#include "guided/frame_chain.h"
#include "guided/guided_copy.h"
#include "guided/guided_repair.h"
#include "guided/layer3_choice.h"
#include "guided/music_crc.h"
#include "repair/drop_pairs.h"
#include "tests/fixture_bytes.h"
#include "tests/lame_tag_edits.h"
#include "tests/memory_streams.h"
#include "tests/tagged_mp3.h"
#include "tests/texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <string>

namespace kelbrin {
namespace {

using namespace testing_support;

Bytes plain_repair(Bytes bytes)
{
    bytes.resize(drop_pairs(bytes.data(), bytes.size()));
    return bytes;
}

// Every code of a table: complete (Kraft sum exactly 1) and prefix-free.
void expect_complete_prefix_code(const layer3::CodeWord* codes, int entries, const std::string& name)
{
    std::uint64_t kraft = 0;  // in units of 2^-32
    std::vector<std::pair<std::uint32_t, int>> aligned;
    for (int i = 0; i < entries; ++i) {
        ASSERT_GT(codes[i].length, 0) << name;
        ASSERT_LE(codes[i].length, 19) << name;
        ASSERT_LT(codes[i].code, 1u << codes[i].length) << name << " entry " << i;
        kraft += std::uint64_t{1} << (32 - codes[i].length);
        aligned.emplace_back(static_cast<std::uint32_t>(codes[i].code) << (32 - codes[i].length), codes[i].length);
    }
    EXPECT_EQ(kraft, std::uint64_t{1} << 32) << name;
    std::sort(aligned.begin(), aligned.end());
    for (std::size_t i = 1; i < aligned.size(); ++i) {
        // With the codes sorted, a prefix would sit right before a code it begins.
        const auto [code, length] = aligned[i - 1];
        const std::uint32_t mask = ~std::uint32_t{0} << (32 - length);
        EXPECT_NE(aligned[i].first & mask, code) << name << ": a code is a prefix of another";
    }
}

TEST(Layer3Tables, EveryTableIsACompletePrefixCode)
{
    int tables = 0;
    for (int index = 1; index < 32; ++index) {
        EXPECT_EQ(layer3::pair_table_exists(index), index != 4 && index != 14) << index;
        if (!layer3::pair_table_exists(index))
            continue;
        const layer3::PairTable table = layer3::pair_table(index);
        ASSERT_NE(table.codes, nullptr) << index;
        EXPECT_EQ(table.linbits > 0, index >= 16) << index;
        expect_complete_prefix_code(table.codes, table.size * table.size, "table " + std::to_string(index));
        ++tables;
    }
    EXPECT_EQ(tables, 29);
    expect_complete_prefix_code(layer3::quad_table_a(), 16, "count1 table A");
    for (const int rate : {44100, 48000, 32000, 22050, 24000, 16000, 11025, 12000, 8000}) {
        const std::uint16_t* bands = layer3::long_band_starts(rate);
        ASSERT_NE(bands, nullptr) << rate;
        EXPECT_EQ(bands[0], 0);
        EXPECT_EQ(bands[22], 576);
        EXPECT_TRUE(std::is_sorted(bands, bands + 23)) << rate;
    }
}

const char* const layer3_fixtures[] = {
    "cbr-44k-stereo-id3v2.mp3", "vbr-44k-mono-id3v1.mp3", "cbr-22k-stereo-noinfo.mp3", "vbr-8k-mono-both-tags.mp3",
    "guided-pair-cbr.mp3",      "guided-pair-crc.mp3",    "guided-pair-tag.mp3",
};

// lame ends every granule exactly at its part2_3_length: decoding its frames
// with our tables and layout must do the same, in MPEG 1, 2 and 2.5, mono
// and stereo, CBR and VBR.
TEST(Layer3Check, LameGranulesEndExactlyAtTheirLength)
{
    for (const char* name : layer3_fixtures) {
        const Bytes bytes = fixture(name);
        const guided::FrameChain chain = guided::walk_chain(bytes);
        ASSERT_GT(chain.frames.size(), 5u) << name;
        guided::EndingTally tally;
        for (std::size_t i = 0; i < chain.frames.size(); ++i) {
            std::vector<guided::FrameView> views;
            for (std::size_t j = 0; j <= i; ++j)
                views.push_back({.bytes = std::span<const unsigned char>(bytes).subspan(chain.frames[j].offset,
                                                                                     chain.frames[j].header.length),
                                 .header = chain.frames[j].header});
            tally_endings(views, i, tally);
            EXPECT_EQ(guided::judge_frame(views, i, {}), guided::CandidateFit::fits) << name << " frame " << i;
            EXPECT_TRUE(layer3::crc_matches(views[i].bytes.data(), views[i].bytes.size(), views[i].header))
                << name << " frame " << i;
        }
        EXPECT_GT(tally.granules, chain.frames.size() - 2) << name;
        EXPECT_EQ(tally.exact, tally.granules) << name;
        EXPECT_FALSE(tally.any_other_fault) << name;
        // And it keeps the encoder habits the choice ranks by, so that each is
        // trusted (in enough granules to tell 1 in 200).
        if (tally.granules >= 200) {
            EXPECT_EQ(tally.habits().trusted, 15) << name << ": " << tally.unusual[0] << " " << tally.unusual[1] << " "
                                                   << tally.unusual[2] << " " << tally.unusual[3] << " of "
                                                   << tally.granules;
        }
    }
}

// Candidates of a frame differ from where each puts its CR: judged (and
// their spectra measured) through one memo of granule checks, each must
// fare exactly as judged afresh, wherever in the frame its CR goes.
TEST(Layer3Check, GranuleMemoJudgesEveryCandidateAsAfresh)
{
    for (const char* name : layer3_fixtures) {
        const Bytes bytes = fixture(name);
        const guided::FrameChain chain = guided::walk_chain(bytes);
        guided::GranuleMemo memo;
        std::size_t judged = 0;
        std::size_t failed = 0;
        for (std::size_t i = 1; i + 1 < chain.frames.size() && i < 12; ++i) {
            std::vector<Bytes> frames;
            for (std::size_t j = 0; j <= i + 1; ++j)
                frames.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(chain.frames[j].offset),
                                    bytes.begin() + static_cast<std::ptrdiff_t>(chain.frames[j].offset +
                                                                                chain.frames[j].header.length));
            const Bytes original = frames[i];
            for (std::size_t at = 40; at < original.size(); at += 23) {
                // A CR put in at `at`, as a candidate puts one: the bytes after it shifted.
                frames[i] = original;
                frames[i].insert(frames[i].begin() + static_cast<std::ptrdiff_t>(at), 0x0D);
                frames[i].pop_back();
                std::vector<guided::FrameView> views;
                for (std::size_t j = 0; j < frames.size(); ++j)
                    views.push_back({.bytes = frames[j], .header = chain.frames[j].header});
                int unusual_afresh = 0;
                int unusual_memo = 0;
                const guided::CandidateFit afresh = guided::judge_frame(views, i, {}, &unusual_afresh);
                EXPECT_EQ(guided::judge_frame(views, i, {}, &unusual_memo, &memo), afresh)
                    << name << " frame " << i << " byte " << at;
                EXPECT_EQ(unusual_memo, unusual_afresh) << name << " frame " << i << " byte " << at;
                EXPECT_EQ(guided::spectral_distance(views, i, &memo), guided::spectral_distance(views, i))
                    << name << " frame " << i << " byte " << at;
                ++judged;
                failed += afresh == guided::CandidateFit::fails;
            }
        }
        // Enough of the changes break the frame for the memo to have been tested.
        EXPECT_GT(failed, judged / 8) << name;
    }
}

TEST(Layer3Check, CrcOfAProtectedFrameCatchesAChangedBit)
{
    const Bytes bytes = fixture("guided-pair-crc.mp3");
    const auto header = parse_frame_header(bytes.data());
    ASSERT_TRUE(header);
    ASSERT_TRUE(layer3::is_protected(bytes.data()));
    Bytes changed(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(header->length));
    EXPECT_TRUE(layer3::crc_matches(changed.data(), changed.size(), *header));
    changed[10] ^= 0x04;
    EXPECT_FALSE(layer3::crc_matches(changed.data(), changed.size(), *header));
}

const char* const layer2_fixtures[] = {
    "layer2-44k-mono.mp2",    "layer2-48k-mono-64.mp2", "layer2-48k-joint-128.mp2",   "layer2-44k-mono-32.mp2",
    "layer2-32k-mono-48.mp2", "layer2-22k-stereo-64.mp2", "guided-pair-layer2.mp2", "guided-pair-layer2-crc.mp2",
};

// Encoders fill a Layer II frame with allocation, scalefactors and samples
// to within a few bits: read with the allocation table its header selects
// (27, 30, 8 or 12 subbands, or the lower sample rates' 30), each frame must
// come out that full, with no code the format forbids.
TEST(Layer2Check, EncodedFramesFillTheirLengthWithNoFault)
{
    std::set<int> subbands_seen;
    for (const char* name : layer2_fixtures) {
        const Bytes bytes = fixture(name);
        const guided::FrameChain chain = guided::walk_chain(bytes);
        ASSERT_GE(chain.frames.size(), 4u) << name;
        for (const guided::ChainFrame& frame : chain.frames) {
            ASSERT_EQ(frame.header.layer, 2) << name;
            ASSERT_LE(frame.offset + frame.header.length, bytes.size()) << name;
            const auto check = layer2::check_frame(bytes.data() + frame.offset, frame.header.length, frame.header);
            EXPECT_EQ(check.faults, 0) << name << " frame at " << frame.offset;
            EXPECT_LE(check.audio_bits, frame.header.length * 8) << name << " frame at " << frame.offset;
            EXPECT_LT(frame.header.length * 8 - check.audio_bits, 32u) << name << " frame at " << frame.offset;
            subbands_seen.insert(layer2::allocation_table(frame.header).subbands);
        }
    }
    EXPECT_EQ(subbands_seen, (std::set<int>{8, 12, 27, 30}));
}

// An encoder picks the smallest scalefactor that holds its samples' peak:
// in encoded frames every scalefactor has a sample near the full scale it
// gives.
TEST(Layer2Check, EncodedFramesHoldEachScalefactorsPeak)
{
    int frames = 0;
    for (const char* name : layer2_fixtures) {
        const Bytes bytes = fixture(name);
        for (const guided::ChainFrame& frame : guided::walk_chain(bytes).frames) {
            const auto check = layer2::check_frame(bytes.data() + frame.offset, frame.header.length, frame.header);
            EXPECT_EQ(check.unheld_peaks, 0) << name << " frame at " << frame.offset;
            ++frames;
        }
    }
    ASSERT_GT(frames, 40);
}

// Sound keeps most of a scalefactor's samples near zero; the same frame with
// its sample codes read a byte out of place (a byte taken out of the middle,
// a byte added at the end) spreads them out: what ranks a Layer II tie.
TEST(Layer2Check, SamplesReadOutOfPlaceSpreadFurther)
{
    int frames = 0;
    int closer = 0;
    for (const char* name : layer2_fixtures) {
        const Bytes bytes = fixture(name);
        for (const guided::ChainFrame& frame : guided::walk_chain(bytes).frames) {
            const auto whole = bytes.begin() + static_cast<std::ptrdiff_t>(frame.offset);
            Bytes shifted(whole, whole + static_cast<std::ptrdiff_t>(frame.header.length));
            const auto real = layer2::check_frame(shifted.data(), shifted.size(), frame.header);
            shifted.erase(shifted.begin() + static_cast<std::ptrdiff_t>(shifted.size() / 2));
            shifted.push_back(0x55);
            const auto moved = layer2::check_frame(shifted.data(), shifted.size(), frame.header);
            ++frames;
            closer += real.sample_cost < moved.sample_cost;
        }
    }
    ASSERT_GT(frames, 40);
    EXPECT_GE(closer * 10, frames * 9) << closer << " of " << frames;
}

// The CRC covers the allocation and scfsi, not the samples; a changed
// sample code shows as a forbidden one or a frame too long only sometimes.
TEST(Layer2Check, CrcCoversTheAllocationOnly)
{
    const Bytes bytes = fixture("guided-pair-layer2-crc.mp2");
    const auto header = parse_frame_header(bytes.data());
    ASSERT_TRUE(header);
    Bytes frame(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(header->length));
    ASSERT_EQ(layer2::check_frame(frame.data(), frame.size(), *header).faults, 0);
    Bytes allocation_changed = frame;
    allocation_changed[7] ^= 0x10;
    EXPECT_TRUE(layer2::check_frame(allocation_changed.data(), frame.size(), *header).faults & layer2::crc_mismatch);
    Bytes sample_changed = frame;
    sample_changed[frame.size() - 40] ^= 0x10;
    EXPECT_FALSE(layer2::check_frame(sample_changed.data(), frame.size(), *header).faults & layer2::crc_mismatch);
    // Header bytes 2 and 3 are covered too (here: the private bit).
    Bytes header_changed = frame;
    header_changed[2] ^= 0x01;
    EXPECT_TRUE(layer2::check_frame(header_changed.data(), frame.size(), *header).faults & layer2::crc_mismatch);
}

std::size_t frames_in(const Bytes& bytes)
{
    return guided::walk_chain(bytes).frames.size();
}

bool any_frame_short(const Bytes& bytes)
{
    const auto chain = guided::walk_chain(bytes);
    return chain.tag_short_by > 0 || std::any_of(chain.frames.begin(), chain.frames.end(),
                                                 [](const guided::ChainFrame& f) { return f.short_by > 0; });
}

const char* const all_fixtures[] = {
    "cbr-44k-stereo-id3v2.mp3", "vbr-44k-mono-id3v1.mp3", "cbr-22k-stereo-noinfo.mp3", "vbr-8k-mono-both-tags.mp3",
    "layer2-44k-mono.mp2",      "guided-pair-cbr.mp3",    "guided-pair-crc.mp3",       "guided-pair-tag.mp3",
    "guided-pair-layer2.mp2",   "guided-pair-layer2-crc.mp2",
};

// Carefully cooked and then plainly repaired, or CR-lost: the same bytes,
// and the guided repair makes every frame whole again.
TEST(GuidedRepair, MakesEveryFrameWholeAfterCarefulCookingOrLostCrs)
{
    for (const char* name : all_fixtures) {
        const Bytes original = fixture(name);
        const Bytes lost = crs_lost(original);
        ASSERT_EQ(plain_repair(carefully_cooked(original)), lost) << name;
        const guided::GuidedPlan plan = guided::plan_guided_repair(lost);
        const Bytes mended = guided::apply_plan(lost, plan);
        EXPECT_TRUE(plan.mpeg) << name;
        EXPECT_EQ(mended.size(), original.size()) << name;
        EXPECT_FALSE(any_frame_short(mended)) << name;
        EXPECT_EQ(frames_in(mended), frames_in(original)) << name;
        EXPECT_EQ(plan.restore_before.size(), plan.spots_decided + plan.spots_guessed) << name;
    }
}

// Each pair sits where only one place passes: in Layer III main data (the
// granule ends), in a frame with a CRC, in a tag's PNG cover (its signature),
// in Layer II sample codes (the frame's layout and forbidden codes), also
// with a CRC.
TEST(GuidedRepair, PutsTheCrBackAtItsOriginalByte)
{
    for (const char* name : {"guided-pair-cbr.mp3", "guided-pair-crc.mp3", "guided-pair-tag.mp3", "guided-pair-layer2.mp2",
                             "guided-pair-layer2-crc.mp2"}) {
        const Bytes original = fixture(name);
        const Bytes lost = crs_lost(original);
        ASSERT_LT(lost.size(), original.size()) << name;
        const guided::GuidedPlan plan = guided::plan_guided_repair(lost);
        EXPECT_EQ(guided::apply_plan(lost, plan), original) << name;
        EXPECT_EQ(plan.frames_made_whole, 1u) << name;
        EXPECT_EQ(plan.spots_decided, 1u) << name;
        EXPECT_EQ(plan.spots_guessed, 0u) << name;
    }
}

// Two frames in a row lost a CR each, and the second one's main data starts
// in the first: which of the first frame's LFs takes its CR shows only once
// the second is mended with it (judged alone, two of them tied and the
// wrong one was guessed). Every spot is decided and the file comes back.
TEST(GuidedRepair, ShortFrameIsJudgedWithItsShortNeighbour)
{
    const Bytes original = fixture("guided-neighbours.mp3");
    const Bytes lost = crs_lost(original);
    ASSERT_LT(lost.size(), original.size());
    const guided::GuidedPlan plan = guided::plan_guided_repair(lost);
    EXPECT_EQ(guided::apply_plan(lost, plan), original);
    EXPECT_EQ(plan.spots_guessed, 0u);
    EXPECT_EQ(plan.spots_decided, original.size() - lost.size());
}

// Blind cooking is undone exactly by the plain repair: the guided one must
// not touch a byte of it, nor of anything with no short frame.
TEST(GuidedRepair, ChangesNothingWhereNoFrameIsShort)
{
    for (const char* name : all_fixtures) {
        const Bytes original = fixture(name);
        const Bytes repaired = plain_repair(cooked(original));
        ASSERT_EQ(repaired, original);
        const guided::GuidedPlan plan = guided::plan_guided_repair(repaired);
        EXPECT_TRUE(plan.mpeg) << name;
        EXPECT_TRUE(plan.restore_before.empty()) << name;
        EXPECT_EQ(plan.frames_made_whole, 0u) << name;
    }
    std::mt19937 random(11);
    Bytes noise(100000);
    for (auto& byte : noise)
        byte = static_cast<unsigned char>(random());
    const guided::GuidedPlan plan = guided::plan_guided_repair(noise);
    EXPECT_FALSE(plan.mpeg);
    EXPECT_TRUE(plan.restore_before.empty());
    EXPECT_TRUE(guided::plan_guided_repair(Bytes{}).restore_before.empty());
}

// A frame that lost two CRs: both come back, and the frames are whole.
TEST(GuidedRepair, FrameWithTwoLostCrs)
{
    const Bytes original = fixture("cbr-44k-stereo-id3v2.mp3");
    const guided::FrameChain chain = guided::walk_chain(original);
    // Take the frame with the most LFs, put two CR LF pairs in it, and lose them.
    Bytes damaged = original;
    const guided::ChainFrame& frame = chain.frames[chain.frames.size() / 2];
    std::vector<std::size_t> lfs;
    for (std::size_t at = frame.offset + 40; at < frame.offset + frame.header.length; ++at)
        if (original[at] == '\n')
            lfs.push_back(at);
    ASSERT_GE(lfs.size(), 2u);
    for (const std::size_t at : {lfs[0], lfs[1]})
        damaged.erase(damaged.begin() + static_cast<std::ptrdiff_t>(at - (damaged.size() - original.size())) - 1);
    ASSERT_EQ(damaged.size(), original.size() - 2);
    const guided::GuidedPlan plan = guided::plan_guided_repair(damaged);
    const Bytes mended = guided::apply_plan(damaged, plan);
    EXPECT_EQ(plan.frames_made_whole, 1u);
    EXPECT_EQ(plan.restore_before.size(), 2u);
    EXPECT_FALSE(any_frame_short(mended));
    EXPECT_EQ(frames_in(mended), frames_in(original));
}

// The LFs in a frame, past its header.
std::vector<std::size_t> lfs_in_frame(const Bytes& bytes, const guided::ChainFrame& frame)
{
    std::vector<std::size_t> lfs;
    for (std::size_t at = frame.offset + 4; at < frame.offset + frame.header.length; ++at)
        if (bytes[at] == '\n')
            lfs.push_back(at);
    return lfs;
}

// An original CR CR LF comes out of a CR-dropping transfer as CR LF, and out
// of the plain repair after it as LF: two CRs go back before one LF.
TEST(GuidedRepair, TwoCrsBeforeOneLf)
{
    Bytes original = fixture("cbr-44k-stereo-id3v2.mp3");
    const guided::FrameChain chain = guided::walk_chain(original);
    const auto frame = std::find_if(chain.frames.begin() + 2, chain.frames.end(), [&](const guided::ChainFrame& f) {
        const auto lfs = lfs_in_frame(original, f);
        return lfs.size() == 1 && lfs[0] > f.offset + 8 && original[lfs[0] - 1] != '\r';
    });
    ASSERT_NE(frame, chain.frames.end());
    const std::size_t lf = lfs_in_frame(original, *frame)[0];
    original[lf - 1] = '\r';
    original[lf - 2] = '\r';
    const Bytes damaged = plain_repair(crs_lost(original));
    ASSERT_EQ(damaged.size(), original.size() - 2);
    const guided::GuidedPlan plan = guided::plan_guided_repair(damaged);
    EXPECT_EQ(guided::apply_plan(damaged, plan), original);
    EXPECT_EQ(plan.frames_made_whole, 1u);
}

// The last frame may lose CRs too: the stream then ends short of where its
// header says, by as many bytes as it lost.
TEST(GuidedRepair, ShortFrameAtTheEndOfTheStream)
{
    int tried = 0;
    for (const char* name : {"cbr-22k-stereo-noinfo.mp3", "guided-pair-layer2.mp2", "cbr-44k-stereo-id3v2.mp3"}) {
        Bytes original = fixture(name);
        const guided::FrameChain chain = guided::walk_chain(original);
        ASSERT_GT(chain.frames.size(), 4u) << name;
        // The stream cut after a frame with one LF, far enough in.
        const auto last = std::find_if(chain.frames.rbegin(), chain.frames.rend() - 4, [&](const guided::ChainFrame& f) {
            const auto lfs = lfs_in_frame(original, f);
            return lfs.size() == 1 && lfs[0] > f.offset + 8 && original[lfs[0] - 1] != '\r';
        });
        if (last == chain.frames.rend() - 4)
            continue;
        original.resize(last->offset + last->header.length);
        const auto lfs = lfs_in_frame(original, *last);
        original[lfs[0] - 1] = '\r';
        const Bytes damaged = plain_repair(crs_lost(original));
        const guided::GuidedPlan plan = guided::plan_guided_repair(damaged);
        EXPECT_EQ(guided::apply_plan(damaged, plan), original) << name;
        ASSERT_FALSE(plan.restore_before.empty()) << name;
        EXPECT_EQ(plan.restore_before.back(), lfs[0] - (original.size() - damaged.size())) << name;
        ++tried;
    }
    EXPECT_GT(tried, 0);
}

// Streams the walk must follow to the end: streams of other formats one
// after the other, with tags between (the walk goes on into each, and a
// frame before a tag can be short too); a free-format stream (its frames as
// long as the distance between headers). Every lost CR is found.
TEST(GuidedRepair, FindsShortFramesInStreamsOfEveryShape)
{
    struct Case {
        const char* name;
        std::size_t every;  // a CR LF pair of its own in every so many LFs' place
        std::set<int> rates;
    };
    for (const Case& c : {Case{"concatenated.mp3", 3, {44100, 22050, 48000}}, Case{"free-format.mp3", 6, {44100}}}) {
        Bytes original = fixture(c.name);
        std::size_t pairs = 0;
        for (std::size_t at = 200, lfs = 0; at < original.size(); ++at)
            if (original[at] == '\n' && original[at - 1] != '\r' && ++lfs % c.every == 0) {
                original[at - 1] = '\r';
                ++pairs;
            }
        ASSERT_GE(pairs, 5u) << c.name;
        const Bytes damaged = plain_repair(crs_lost(original));
        const guided::FrameChain chain = guided::walk_chain(damaged);
        std::set<int> rates;
        for (const guided::ChainFrame& frame : chain.frames)
            rates.insert(frame.header.sample_rate);
        EXPECT_EQ(rates, c.rates) << c.name;
        const guided::GuidedPlan plan = guided::plan_guided_repair(damaged);
        EXPECT_EQ(plan.restore_before.size(), pairs) << c.name;
        EXPECT_EQ(guided::apply_plan(damaged, plan).size(), original.size()) << c.name;
    }
}

// The first frames of a stream may lose CRs too: the walk must still find
// the stream where its audio starts and make them whole.
TEST(GuidedRepair, ShortFrameAtTheStartOfTheAudio)
{
    for (const char* name : {"cbr-22k-stereo-noinfo.mp3", "guided-pair-layer2.mp2", "cbr-44k-stereo-id3v2.mp3"}) {
        for (const std::size_t index : {0u, 1u}) {
            Bytes original = fixture(name);
            const guided::FrameChain chain = guided::walk_chain(original);
            ASSERT_GT(chain.frames.size(), 4u) << name;
            // A CR before an LF of that frame (a byte of its data changed),
            // then lost.
            const auto lfs = lfs_in_frame(original, chain.frames[index]);
            const auto lf = std::find_if(lfs.begin(), lfs.end(), [&](std::size_t at) {
                return at > chain.frames[index].offset + 40 && original[at - 1] != '\r';
            });
            if (lf == lfs.end())
                continue;
            original[*lf - 1] = '\r';
            const Bytes lost = crs_lost(original);
            ASSERT_LT(lost.size(), original.size()) << name;
            const guided::GuidedPlan plan = guided::plan_guided_repair(lost);
            const Bytes mended = guided::apply_plan(lost, plan);
            EXPECT_EQ(mended.size(), original.size()) << name << " frame " << index;
            EXPECT_FALSE(any_frame_short(mended)) << name << " frame " << index;
            EXPECT_EQ(frames_in(mended), frames_in(original)) << name << " frame " << index;
        }
    }
}

// Copies of a fixture whose frame lost a CR, with junk between some of them
// (LFs, stray sync bytes, no CRs), as one stream.
Bytes stream_of_copies(const Bytes& audio, int copies)
{
    std::mt19937 random(12);
    Bytes stream;
    for (int copy = 0; copy < copies; ++copy) {
        stream.insert(stream.end(), audio.begin(), audio.end());
        if (copy % 3 == 1) {
            for (int i = 0; i < 3000; ++i) {
                const auto byte = static_cast<unsigned char>(random());
                stream.push_back(byte == '\r' ? 0xFF : byte);
            }
        }
    }
    return stream;
}

// A stream crafted so that every frame comes up short and holds an LF every
// few bytes: hundreds of ways per frame. The checks stop where the work
// allowed for the stream runs out; the frames left are not judged, their
// CRs put back before their first LFs and counted apart, the same however
// the stream is read.
TEST(GuidedRepair, WorkIsBoundedWhereEveryFrameIsShortAndFullOfLfs)
{
    struct Shape {
        const char* name;
        unsigned char header[4];
        std::size_t length;
    };
    for (const Shape shape : {Shape{"Layer II", {0xFF, 0xFD, 0xE4, 0x04}, 1152},
                              Shape{"Layer III", {0xFF, 0xFB, 0x90, 0x44}, 417}}) {
        std::mt19937 random(7);
        Bytes plain;
        std::uint64_t short_frames = 0;
        while (plain.size() < 2 * 1024 * 1024) {
            const std::size_t lost = 1 + random() % 3;
            const std::size_t start = plain.size();
            plain.insert(plain.end(), shape.header, shape.header + 4);
            for (std::size_t i = 4; i < shape.length - lost; ++i)
                plain.push_back(i % 4 == 0 ? 0x0A : static_cast<unsigned char>(0x20 + random() % 0x50));
            ASSERT_EQ(plain.size() - start, shape.length - lost);
            ++short_frames;
        }
        const guided::GuidedPlan plan = guided::plan_guided_repair(plain);
        EXPECT_GT(plan.frames_not_judged, short_frames / 2) << shape.name;
        EXPECT_EQ(plan.frames_made_whole + plan.frames_not_judged, short_frames) << shape.name;
        EXPECT_EQ(plan.restore_before.size(), plan.spots_decided + plan.spots_guessed + plan.spots_not_judged)
            << shape.name;

        MemorySource input(plain);
        MemorySink output;
        guided::GuidedPlan streamed;
        guided_copy(input, output, {.chunk_size = 4093}, streamed, 40000);
        EXPECT_EQ(output.bytes, guided::apply_plan(plain, plan)) << shape.name;
        EXPECT_EQ(streamed.crs_put_back, plan.crs_put_back) << shape.name;
        EXPECT_TRUE(streamed.restore_before.empty()) << shape.name;  // dropped as written
        EXPECT_EQ(streamed.frames_not_judged, plan.frames_not_judged) << shape.name;
    }
}

// Planned a stretch at a time, however small the stretches and the reads,
// the guided repair writes what the plan of the whole stream gives.
TEST(GuidedCopy, StretchByStretchEqualsTheWholeStream)
{
    const Bytes original = stream_of_copies(fixture("guided-pair-cbr.mp3"), 24);
    // The same behind a tag with a CR LF pair in it.
    Bytes tagged = fixture("guided-pair-tag.mp3");
    tagged.resize(id3v2_length(tagged));
    tagged.insert(tagged.end(), original.begin(), original.end());
    for (const Bytes& whole : {original, tagged}) {
        const Bytes careful = carefully_cooked(whole);
        const Bytes plain = plain_repair(careful);
        const guided::GuidedPlan expected = guided::plan_guided_repair(plain);
        ASSERT_GE(expected.frames_made_whole, 24u);
        ASSERT_LE(expected.frames_made_whole, 25u);
        EXPECT_EQ(guided::apply_plan(plain, expected), whole);
        struct Sizes {
            std::size_t stretch;
            std::size_t chunk;
        };
        for (const Sizes sizes : {Sizes{1, 4093}, Sizes{40000, 1}, Sizes{40000, 3001}, Sizes{GUIDED_STRETCH, 65536}}) {
            MemorySource input(careful);
            MemorySink output;
            guided::GuidedPlan plan;
            const RepairResult result =
                guided_copy(input, output, {.chunk_size = sizes.chunk}, plan, sizes.stretch);
            const std::string where = std::to_string(sizes.stretch) + "/" + std::to_string(sizes.chunk);
            EXPECT_EQ(result.failure, RepairFailure::none) << where;
            EXPECT_EQ(result.drunk_spots, careful.size() - plain.size()) << where;
            EXPECT_EQ(result.bytes_read, careful.size()) << where;
            EXPECT_EQ(output.bytes, whole) << where;
            EXPECT_EQ(plan.crs_put_back, expected.restore_before.size()) << where;
            EXPECT_TRUE(plan.restore_before.empty()) << where;  // dropped as written
            EXPECT_EQ(plan.frames_made_whole, expected.frames_made_whole) << where;
            EXPECT_EQ(plan.spots_decided, expected.spots_decided) << where;
            EXPECT_EQ(plan.spots_guessed, expected.spots_guessed) << where;
        }
    }
}


// A song's ID3v2 tag between two streams, its text frame with CR LF pairs:
// the frame after the tag shows what the tag lost, and the tag comes back
// whole wherever the stretches and the reads begin and end (the stream
// from the tag on is held until that frame is planned).
TEST(GuidedCopy, TagBetweenStreamsComesBackWholeStretchByStretch)
{
    const std::string title = std::string(1, '\0') + "second\r\nsong\r\nwith lines";
    const std::string frame = "TIT2" + std::string{'\0', '\0', '\0', static_cast<char>(title.size())} + std::string(2, '\0') + title;
    const std::string tag = "ID3" + std::string{'\3', '\0', '\0', '\0', '\0', '\0', static_cast<char>(frame.size())} + frame;
    const Bytes stream = stream_of_copies(fixture("guided-pair-cbr.mp3"), 6);  // ends with a frame
    Bytes whole = stream;
    whole.insert(whole.end(), tag.begin(), tag.end());
    whole.insert(whole.end(), stream.begin(), stream.end());
    for (const bool careful : {true, false}) {
        const Bytes damaged = careful ? carefully_cooked(whole) : crs_lost(whole);
        const Bytes plain = plain_repair(damaged);
        EXPECT_EQ(guided::apply_plan(plain, guided::plan_guided_repair(plain)), whole) << careful;
        // Stretches a few bytes apart: one of them ends between the frame
        // before the tag and the frame after it.
        for (std::size_t stretch = 20000; stretch < 21000; stretch += 7) {
            MemorySource input(damaged);
            MemorySink output;
            guided::GuidedPlan plan;
            guided_copy(input, output, {.chunk_size = 3001}, plan, stretch);
            EXPECT_EQ(output.bytes, whole) << careful << " " << stretch;
            EXPECT_EQ(plan.spots_not_restored, 0u) << careful << " " << stretch;
        }
        // Planned in two stretches, the first ending at each byte around
        // where the frame before the tag is planned and the one after it is
        // not: nothing planned in the second may fall before what the first
        // called final (the writer has written up to there).
        const std::string tag_head = "ID3\3";
        const auto tag_at = static_cast<std::size_t>(
            std::search(plain.begin(), plain.end(), tag_head.begin(), tag_head.end()) - plain.begin());
        ASSERT_LT(tag_at, plain.size());
        const std::size_t around = tag_at + guided::walk_lookahead + 4096;  // what it plans below, and what it looks back
        for (std::size_t first = around - 500; first < around + 500; first += 3) {
            guided::StreamPlanner planner;
            const std::size_t stable = planner.plan_stretch(std::span(plain).first(first), 0, false);
            const std::size_t planned = planner.plan().restore_before.size();
            const std::size_t keep = planner.keep_from();
            planner.plan_stretch(std::span(plain).subspan(keep), keep, true);
            const auto& spots = planner.plan().restore_before;
            for (std::size_t i = planned; i < spots.size(); ++i)
                ASSERT_GE(spots[i], stable) << careful << " " << first;
        }
    }
}


// Two ID3v2 tags at the start of a file (a tagger that added its own in
// front of the one there), each with lines of text: the first's declared
// end, less what it lost, is where the second begins, and the first frame
// shows what the second lost.
TEST(GuidedRepair, TwoTagsAtTheStartComeBackWhole)
{
    const auto tag_of = [](const std::string& title) {
        const std::string text = std::string(1, '\0') + title;
        const std::string frame = "TIT2" + std::string{'\0', '\0', '\0', static_cast<char>(text.size())} + std::string(2, '\0') + text;
        return "ID3" + std::string{'\3', '\0', '\0', '\0', '\0', '\0', static_cast<char>(frame.size())} + frame;
    };
    const std::string tags = tag_of("first\r\ntag\r\nof\r\nthree lines") + tag_of("second\r\none");
    const Bytes stream = fixture("guided-pair-cbr.mp3");  // a frame of it lost a CR
    Bytes whole(tags.begin(), tags.end());
    whole.insert(whole.end(), stream.begin(), stream.end());
    for (const bool careful : {true, false}) {
        const Bytes damaged = careful ? carefully_cooked(whole) : crs_lost(whole);
        const Bytes plain = plain_repair(damaged);
        const guided::GuidedPlan plan = guided::plan_guided_repair(plain);
        EXPECT_EQ(guided::apply_plan(plain, plan), whole) << careful;
        EXPECT_EQ(plan.spots_not_restored, 0u) << careful;
        MemorySource input(damaged);
        MemorySink output;
        guided::GuidedPlan copied;
        guided_copy(input, output, {.chunk_size = 3001}, copied, 4096);
        EXPECT_EQ(output.bytes, whole) << careful;
        EXPECT_EQ(copied.spots_not_restored, 0u) << careful;
    }
}

// A tag between two songs whose own frame holds "ID3" near its start, a
// byte of junk after the tag: that "ID3" is not the next tag (no LF is
// left before it for the CRs it would say the tag lost), and the tag's
// frames are read only as far as they are left. The songs' CRs come back,
// none goes into the tag.
TEST(GuidedRepair, IdThreeInsideATagBetweenSongsIsNotTheNextTag)
{
    const Bytes song = plain_repair(fixture("guided-pair-cbr.mp3"));  // a frame lost a CR
    const std::string body = "TID3" + std::string{'\0', '\0', '\0', 40, '\0', '\0'} + std::string(40, 'x');
    const std::string tag = "ID3" + std::string{'\3', '\0', '\0', '\0', '\0', '\0', static_cast<char>(body.size())} + body;
    Bytes stream = song;
    stream.insert(stream.end(), tag.begin(), tag.end());
    stream.push_back(0);
    stream.insert(stream.end(), song.begin(), song.end());
    const guided::GuidedPlan alone = guided::plan_guided_repair(song);
    ASSERT_FALSE(alone.restore_before.empty());
    std::vector<std::size_t> expected = alone.restore_before;
    for (const std::size_t at : alone.restore_before)
        expected.push_back(song.size() + tag.size() + 1 + at);
    EXPECT_EQ(guided::plan_guided_repair(stream).restore_before, expected);
}

// After the last frame an ID3v2 tag, then no frame: the stream from the tag
// on is held only as far as a frame could still show what the tag lost,
// not to the end of the stream.
TEST(GuidedRepair, NoFrameAfterATagHoldsTheStreamOnlySoFar)
{
    constexpr std::size_t MiB = 1 << 20;
    Bytes stream = plain_repair(fixture("guided-pair-cbr.mp3"));
    const std::string tag = "ID3" + std::string{'\3', '\0', '\0', '\0', '\0', '\0', 20} + std::string(20, 'x');
    stream.insert(stream.end(), tag.begin(), tag.end());
    stream.resize(12 * MiB);  // zeros
    guided::StreamPlanner planner;
    std::size_t base = 0;
    std::size_t most_held = 0;
    for (std::size_t end = 64 * 1024; base < stream.size(); end = std::min(end + 64 * 1024, stream.size())) {
        const bool at_end = end == stream.size();
        const std::size_t stable = planner.plan_stretch(std::span(stream).subspan(base, end - base), base, at_end);
        most_held = std::max(most_held, end - base);
        if (at_end)
            break;
        base = std::min(planner.keep_from(), stable);
    }
    EXPECT_LT(most_held, 3 * MiB);
}


// ---- The encoder's music CRC ----

TEST(MusicCrc, Crc16IsLamesAndZerosCarryItAlong)
{
    const std::string check = "123456789";
    EXPECT_EQ(guided::crc16({reinterpret_cast<const unsigned char*>(check.data()), check.size()}), 0xBB3D);
    // Appending zeros, computed and run through, for a table of lengths.
    std::mt19937 random(22);
    for (const std::size_t zeros : {0, 1, 2, 7, 8, 255, 256, 1000, 4097}) {
        Bytes bytes(40);
        for (unsigned char& byte : bytes)
            byte = static_cast<unsigned char>(random());
        const std::uint16_t crc = guided::crc16(bytes);
        bytes.resize(bytes.size() + zeros, 0);
        EXPECT_EQ(guided::crc16_followed_by_zeros(crc, zeros), guided::crc16(bytes)) << zeros;
    }
}

// The CRC taken eight bytes at a time against one bit at a time, for
// every length around a step and a CRC carried in from earlier bytes.
TEST(MusicCrc, Crc16TakenInStepsIsTheBitwiseOne)
{
    const auto bitwise = [](std::span<const unsigned char> bytes, std::uint16_t crc) {
        for (const unsigned char byte : bytes) {
            crc ^= byte;
            for (int bit = 0; bit < 8; ++bit)
                crc = crc & 1 ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
        }
        return crc;
    };
    std::mt19937 random(23);
    Bytes bytes(100);
    for (unsigned char& byte : bytes)
        byte = static_cast<unsigned char>(random());
    for (const std::uint16_t start : {0x0000, 0x1234, 0xFFFF})
        for (std::size_t length = 0; length <= 33; ++length)
            for (const std::size_t offset : {0, 3}) {
                const auto piece = std::span<const unsigned char>(bytes).subspan(offset, length);
                EXPECT_EQ(guided::crc16(piece, start), bitwise(piece, start)) << length << " from " << offset;
            }
}

TEST(MusicCrc, LameTagsOfFixtures)
{
    struct Case {
        const char* name;
        bool tag;
    };
    for (const Case c : {Case{"cbr-44k-stereo-id3v2.mp3", true}, Case{"vbr-44k-mono-id3v1.mp3", true},
                         Case{"vbr-8k-mono-both-tags.mp3", true}, Case{"guided-pair-cbr.mp3", false}}) {
        const Bytes bytes = fixture(c.name);
        const std::size_t frame = first_frame_of(bytes);
        const auto tag = guided::parse_lame_tag(std::span(bytes).subspan(frame));
        ASSERT_EQ(tag.has_value(), c.tag) << c.name;
        if (!tag)
            continue;
        EXPECT_TRUE(tag->tag_crc_matches) << c.name;
        const auto music = std::span(bytes).subspan(frame + tag->frame_length, tag->music_length - tag->frame_length);
        EXPECT_EQ(guided::crc16(music), tag->music_crc) << c.name;
        // A byte of the tag changed: its CRC no longer matches.
        Bytes changed(bytes.begin() + static_cast<std::ptrdiff_t>(frame), bytes.end());
        changed[lame_tag_at(bytes, frame) - frame + 28] ^= 1;
        EXPECT_FALSE(guided::parse_lame_tag(changed)->tag_crc_matches) << c.name;
    }
}

// The check as the output is written, in pieces of any size: it confirms
// the file as it is, not one with a byte of music changed, and says nothing
// of one cut short; bytes after the music (ID3v1) are not in it.
TEST(MusicCrc, CheckAsWrittenInPieces)
{
    const Bytes original = fixture("vbr-44k-mono-id3v1.mp3");
    const std::size_t middle = original.size() / 2;
    struct Case {
        const char* what;
        std::size_t flip;  // a byte XORed with 1, or none
        std::size_t keep;  // bytes written
        guided::MusicCheck expected;
    };
    const std::size_t none = SIZE_MAX;
    for (const Case c : {Case{"as it is", none, original.size(), guided::MusicCheck::confirms},
                         Case{"a music byte changed", middle, original.size(), guided::MusicCheck::differs},
                         Case{"the ID3v1 tag changed", original.size() - 5, original.size(), guided::MusicCheck::confirms},
                         Case{"cut short", none, middle, guided::MusicCheck::absent}}) {
        Bytes bytes = original;
        if (c.flip != none)
            bytes[c.flip] ^= 1;
        bytes.resize(c.keep);
        for (const std::size_t piece : {1, 7, 418, 100000}) {
            guided::MusicCrcCheck check;
            for (std::size_t at = 0; at < bytes.size(); at += piece)
                check.add(std::span(bytes).subspan(at, std::min(piece, bytes.size() - at)));
            EXPECT_EQ(check.verdict(), c.expected) << c.what << ", pieces of " << piece;
        }
    }
}

// Frames of random bytes, each with three alternatives; the CRC changed as
// some alternatives would change it. The search finds those (fewest changes
// first, or the cheapest where frames say what their alternatives cost),
// and declines where it would have to try more combinations than its
// budget: the proving one, or the wider ranking one.
TEST(MusicCrc, SearchFindsTheCombinationThatMatches)
{
    struct Case {
        const char* what;
        std::size_t frames;
        std::vector<guided::Rechoice> truth;
        bool proven;  // found within proving_search
        bool ranked;  // found within ranking_search (at most 16 dear)
        std::size_t doubtful = 0;  // frames whose alternatives cost their rank; the others' cost 2 more
        bool too_dear = false;     // within ranking_search's combinations, but dearer than it takes
    };
    const std::vector<Case> cases = {
        {"one frame, its second alternative", 6, {{2, 1}}, true, true},
        {"two frames", 6, {{0, 0}, {4, 2}}, true, true},
        {"three frames, the best ranked", 4, {{0, 0}, {1, 0}, {3, 0}}, true, true},
        {"two of 40 frames: too many to prove", 40, {{10, 0}, {30, 0}}, false, true},
        {"two of many frames: too many to try", 64, {{10, 0}, {50, 1}}, false, false},
        {"three of many frames, among the few doubtful ones", 64, {{1, 0}, {4, 0}, {6, 0}}, true, true, 8},
        {"three of many frames, one not doubtful", 64, {{1, 0}, {4, 0}, {40, 0}}, false, false, 8},
        {"all of a few frames, too dear to rank", 6, {{0, 2}, {1, 2}, {2, 2}, {3, 2}, {4, 2}, {5, 2}}, false, false, 0,
         true},
    };
    std::mt19937 random(7);
    for (const Case& c : cases) {
        std::vector<guided::GuessedFrame> frames;
        std::uint64_t at = 1000;
        for (std::size_t f = 0; f < c.frames; ++f) {
            guided::GuessedFrame frame{.output_offset = at};
            frame.chosen.resize(200);
            for (unsigned char& byte : frame.chosen)
                byte = static_cast<unsigned char>(random());
            for (int a = 0; a < 3; ++a) {
                Bytes alternative = frame.chosen;
                alternative[random() % 200] ^= static_cast<unsigned char>(1 + random() % 255);
                alternative[random() % 200] ^= static_cast<unsigned char>(1 + random() % 255);
                frame.alternatives.push_back(alternative);
                if (c.doubtful > 0)
                    frame.costs.push_back(static_cast<std::size_t>(a + 1) + (f < c.doubtful ? 0 : 2));
            }
            frames.push_back(frame);
            at += 417;
        }
        const std::uint64_t music_end = at + 5000;
        // The CRC the written music has, and the one it should have.
        const auto music_crc = [&](const std::vector<guided::Rechoice>& changes) {
            Bytes music(music_end - 1000, 0);
            for (std::size_t f = 0; f < frames.size(); ++f) {
                const Bytes* bytes = &frames[f].chosen;
                for (const guided::Rechoice& change : changes)
                    if (change.frame == f)
                        bytes = &frames[f].alternatives[change.alternative];
                std::copy(bytes->begin(), bytes->end(), music.begin() + static_cast<std::ptrdiff_t>(frames[f].output_offset - 1000));
            }
            return guided::crc16(music);
        };
        const std::uint16_t syndrome = music_crc({}) ^ music_crc(c.truth);
        EXPECT_EQ(guided::search_rechoice(frames, 1000, music_end, syndrome, guided::proving_search).has_value(),
                  c.proven)
            << c.what;
        const guided::SearchBudget any_cost{.combinations = guided::ranking_search.combinations,
                                            .cost = guided::proving_search.cost};
        EXPECT_EQ(guided::search_rechoice(frames, 1000, music_end, syndrome, any_cost).has_value(),
                  c.ranked || c.too_dear)
            << c.what;
        const auto found = guided::search_rechoice(frames, 1000, music_end, syndrome, guided::ranking_search);
        ASSERT_EQ(found.has_value(), c.ranked) << c.what;
        if (!found)
            continue;
        ASSERT_EQ(found->size(), c.truth.size()) << c.what;
        for (std::size_t i = 0; i < found->size(); ++i) {
            EXPECT_EQ((*found)[i].frame, c.truth[i].frame) << c.what;
            EXPECT_EQ((*found)[i].alternative, c.truth[i].alternative) << c.what;
        }
        // A frame outside the music is never chosen again.
        EXPECT_FALSE(guided::search_rechoice(frames, frames.back().output_offset + 1, music_end, syndrome,
                                             guided::ranking_search) &&
                     c.truth.back().frame == frames.size() - 1)
            << c.what;
    }
}

struct GuidedRun {
    Bytes output;
    guided::GuidedPlan plan;
};

GuidedRun run_guided(const Bytes& input, ByteSink& sink, const Bytes& (*written)(ByteSink&))
{
    MemorySource source(input);
    GuidedRun run;
    const RepairResult result = guided_copy(source, sink, {}, run.plan);
    EXPECT_EQ(result.failure, RepairFailure::none);
    run.output = written(sink);
    return run;
}

const Bytes& bytes_of(ByteSink& sink)
{
    return static_cast<MemorySink&>(sink).bytes;
}

// A CR LF in each of many spots of a lame file, lost: the music CRC confirms
// exactly the outputs that are right. Written to a pipe it only says so;
// written to a file, the guesses it shows wrong are chosen again where the
// search finds the match, and the output is then right.
TEST(MusicCrc, ConfirmsOnlyRightOutputsAndMendsWrongGuessesInFiles)
{
    const Bytes fixture_bytes = fixture("cbr-44k-stereo-id3v2.mp3");
    const std::size_t audio = first_frame_of(fixture_bytes) + 417;  // past the Info frame
    std::size_t confirmed = 0;
    std::size_t mended = 0;
    std::size_t still_differ = 0;
    std::size_t cases = 0;
    for (std::size_t lf = audio + 8; lf < fixture_bytes.size() && cases < 80; ++lf) {
        if (fixture_bytes[lf] != '\n' || fixture_bytes[lf - 1] == '\n' || fixture_bytes[lf - 2] == '\r')
            continue;
        ++cases;
        const Bytes original = with_cr_before(fixture_bytes, lf);
        const Bytes damaged = crs_lost(original);
        MemorySink pipe;
        RewritableMemorySink file;
        const GuidedRun piped = run_guided(damaged, pipe, bytes_of);
        const GuidedRun filed = run_guided(damaged, file, bytes_of);
        const std::string where = "CR LF at " + std::to_string(lf);
        ASSERT_NE(piped.plan.music, guided::MusicCheck::absent) << where;
        EXPECT_EQ(piped.plan.music == guided::MusicCheck::confirms, piped.output == original) << where;
        EXPECT_NE(piped.plan.music, guided::MusicCheck::confirms_after_search) << where;
        if (piped.plan.music == guided::MusicCheck::confirms) {
            ++confirmed;
            EXPECT_EQ(filed.output, original) << where;
            continue;
        }
        if (filed.plan.music == guided::MusicCheck::confirms_after_search) {
            ++mended;
            EXPECT_EQ(filed.output, original) << where;
            EXPECT_GE(filed.plan.frames_chosen_again, 1u) << where;
        } else {
            ++still_differ;
            EXPECT_EQ(filed.plan.music, guided::MusicCheck::differs) << where;
            EXPECT_EQ(filed.output, piped.output) << where;
        }
    }
    EXPECT_EQ(cases, 80u);
    EXPECT_GT(confirmed, 0u);
    EXPECT_GT(mended, 0u);
    std::printf("music CRC over %zu spots: %zu confirmed, %zu mended by the search, %zu still differ\n", cases,
                confirmed, mended, still_differ);
}

// A TXXX frame's text: its description, a NUL, lines with CR LF.
std::string field_text(int i)
{
    std::string text = "field" + std::to_string(i);
    text.push_back('\0');
    return text.append(crlf_lines(1 + i % 3));
}

// The audio behind the made-up tags: lame frames with no CR LF pair of
// their own, and an ID3v1 tag at the end.
Bytes tagged_audio(const TagBytes& tag)
{
    Bytes file = tag;
    const Bytes audio = fixture("vbr-44k-mono-id3v1.mp3");
    file.insert(file.end(), audio.begin(), audio.end());
    return file;
}

TagBytes jpeg_like(std::size_t size)
{
    std::mt19937 random(9);
    TagBytes image = {0xFF, 0xD8, 0xFF, 0xE0};
    while (image.size() < size)
        image.push_back(static_cast<unsigned char>(random()));
    for (std::size_t at = 100; at + 1 < size; at += 400) {
        image[at] = '\r';
        image[at + 1] = '\n';
    }
    return image;
}

struct TagCase {
    const char* name;
    TagBytes tag;
    std::size_t frames_short;  // tag frames that lose CRs
    bool decided;              // every CR placed by the frames' content
};

std::vector<TagCase> tag_cases()
{
    const TagBytes cover = png_image(12, {300, 1500, 1510}, 97, 800);
    return {
        {"2.3 lyrics",
         id3v2_tag(3, {{"TIT2", text_body("Title")}, {"USLT", comment_body(crlf_lines(6))}}, 64), 1, true},
        {"2.4 comment and user text, no padding",
         id3v2_tag(4, {{"TPE1", text_body("Artist")},
                       {"COMM", comment_body(crlf_lines(4, "comment"))},
                       {"TXXX", text_body(std::string("notes") + '\0' + crlf_lines(3))}}),
         2, true},
        {"2.3 PNG cover and lyrics",
         id3v2_tag(3, {{"TALB", text_body("Album")}, {"APIC", picture_body(cover, "image/png")},
                       {"USLT", comment_body(crlf_lines(2))}}, 200),
         2, true},
        {"2.4 lyrics after a PNG cover, last before the padding",
         id3v2_tag(4, {{"APIC", picture_body(cover, "image/png")}, {"USLT", comment_body(crlf_lines(5))}}, 30), 2,
         true},
        {"2.2 PNG cover and lyrics",
         id3v2_tag(2, {{"TT2", text_body("Title")}, {"PIC", picture_body(cover, "image/png", true)},
                       {"ULT", comment_body(crlf_lines(3))}}, 10),
         2, true},
        {"2.4 many frames",
         [] {
             std::vector<TagFrame> frames;
             for (int i = 0; i < 60; ++i)
                 frames.push_back({"TXXX", text_body(field_text(i))});
             return id3v2_tag(4, frames, 16);
         }(),
         60, true},
        {"2.3 lyrics with CR LF and lone LF lines",
         id3v2_tag(3, {{"USLT", comment_body(crlf_lines(5) + "one\ntwo\n")}}, 20), 1, false},
        {"2.3 JPEG cover", id3v2_tag(3, {{"APIC", picture_body(jpeg_like(3000), "image/jpeg")}}, 20), 1, false},
    };
}

// A tag at the start that lost CRs, any number of them, is found by where
// its audio starts; each of its frames that lost some is mended by what it
// holds: text takes a CR at each LF when it lost as many, a PNG picture
// where its chunk checksums say. Carefully cooked and plainly repaired, or
// CR-lost: the file comes back whole, planned at once or a stretch at a time.
TEST(GuidedTags, TagFramesAreMendedByTheirContent)
{
    for (const TagCase& c : tag_cases()) {
        const Bytes original = tagged_audio(c.tag);
        const Bytes lost = crs_lost(original);
        const std::size_t loss = original.size() - lost.size();
        ASSERT_GT(loss, 3u) << c.name;
        const guided::FrameChain chain = guided::walk_chain(lost);
        EXPECT_EQ(chain.tag_length, c.tag.size()) << c.name;
        EXPECT_EQ(chain.tag_short_by, loss) << c.name;
        const guided::GuidedPlan plan = guided::plan_guided_repair(lost);
        EXPECT_EQ(plan.restore_before.size(), loss) << c.name;
        EXPECT_EQ(plan.frames_made_whole, c.frames_short) << c.name;
        EXPECT_EQ(plan.spots_not_restored, 0u) << c.name;
        const Bytes mended = guided::apply_plan(lost, plan);
        EXPECT_EQ(mended.size(), original.size()) << c.name;
        if (c.decided) {
            EXPECT_EQ(mended, original) << c.name;
            EXPECT_EQ(plan.spots_decided, loss) << c.name;
            EXPECT_EQ(plan.spots_guessed, 0u) << c.name;
        } else {
            EXPECT_GT(plan.spots_guessed, 0u) << c.name;
        }
        const Bytes careful = carefully_cooked(original);
        for (const std::size_t stretch : {std::size_t{1}, std::size_t{5000}}) {
            MemorySource input(careful);
            MemorySink output;
            guided::GuidedPlan streamed;
            guided_copy(input, output, {.chunk_size = 777}, streamed, stretch);
            EXPECT_EQ(output.bytes, mended) << c.name << " stretch " << stretch;
            EXPECT_EQ(streamed.spots_decided, plan.spots_decided) << c.name;
        }
    }
}

// A JPEG cover whose CRs its data cannot place (here bytes that are no
// picture past its first marker) gets them before its last LFs, where a
// CR put wrong spoils the least of a picture, not before its first (in a
// picture, its tables).
TEST(GuidedTags, JpegCoverGuessesGoBeforeItsLastLfs)
{
    const TagBytes tag = id3v2_tag(3, {{"APIC", picture_body(jpeg_like(3000), "image/jpeg")}}, 20);
    const Bytes original = tagged_audio(tag);
    const Bytes lost = crs_lost(original);
    const std::size_t loss = original.size() - lost.size();
    const std::size_t tag_end = tag.size() - loss;
    std::vector<std::size_t> lfs;
    for (std::size_t at = 0; at < tag_end; ++at)
        if (lost[at] == '\n')
            lfs.push_back(at);
    ASSERT_GT(lfs.size(), loss);
    const guided::GuidedPlan plan = guided::plan_guided_repair(lost);
    EXPECT_EQ(plan.restore_before, std::vector<std::size_t>(lfs.end() - static_cast<std::ptrdiff_t>(loss), lfs.end()));
    EXPECT_EQ(plan.spots_guessed, loss);
}

// A PNG cover carefully cooked: the signature's CR LF stays a pair, the
// plain repair takes its CR with the rest, and it goes back there and
// nowhere else in the signature.
TEST(GuidedTags, PngSignatureGetsItsOneCrBack)
{
    const TagBytes cover = png_image(8, {400}, 151, 5000);
    const Bytes original = tagged_audio(id3v2_tag(3, {{"APIC", picture_body(cover, "image/png")}}));
    const Bytes lost = plain_repair(carefully_cooked(original));
    ASSERT_EQ(original.size() - lost.size(), 2u);
    const guided::GuidedPlan plan = guided::plan_guided_repair(lost);
    const Bytes mended = guided::apply_plan(lost, plan);
    EXPECT_EQ(mended, original);
    const std::size_t signature = std::search(mended.begin(), mended.end(), cover.begin(), cover.begin() + 8) - mended.begin();
    ASSERT_LT(signature, mended.size());
    EXPECT_EQ(Bytes(mended.begin() + static_cast<std::ptrdiff_t>(signature),
                    mended.begin() + static_cast<std::ptrdiff_t>(signature) + 9),
              (Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', cover[8]}));
    EXPECT_EQ(plan.spots_guessed, 0u);
}

// A text frame of a thousand LFs that lost two CRs: a guess, made without
// trying the ways one by one, and said to be one.
TEST(GuidedTags, ManyLfsFewLostIsAGuess)
{
    std::string text;
    for (int i = 0; i < 1000; ++i)
        text += "line\n";
    text += "a\r\nb\r\n";
    const Bytes original = tagged_audio(id3v2_tag(3, {{"USLT", comment_body(text)}}));
    const Bytes lost = crs_lost(original);
    const guided::GuidedPlan plan = guided::plan_guided_repair(lost);
    EXPECT_EQ(plan.restore_before.size(), 2u);
    EXPECT_EQ(plan.spots_guessed, 2u);
    EXPECT_EQ(plan.spots_decided, 0u);
}

// A tag too large to hold is not mended: what it lost is counted, not put
// back, and the audio after it is still found and walked.
TEST(GuidedTags, TagTooLargeToMendIsReportedNotHeld)
{
    Bytes big(guided::max_mended_tag + 1000, 'x');
    for (const std::size_t at : {std::size_t{1000}, big.size() / 2, big.size() - 500}) {
        big[at] = '\r';
        big[at + 1] = '\n';
    }
    const Bytes original = tagged_audio(id3v2_tag(3, {{"PRIV", big}}));
    const Bytes lost = crs_lost(original);
    ASSERT_EQ(original.size() - lost.size(), 3u);
    const guided::GuidedPlan plan = guided::plan_guided_repair(lost);
    EXPECT_TRUE(plan.mpeg);
    EXPECT_EQ(plan.spots_not_restored, 3u);
    EXPECT_TRUE(plan.restore_before.empty());
    MemorySource input(lost);
    MemorySink output;
    guided::GuidedPlan streamed;
    guided_copy(input, output, {.chunk_size = 65536}, streamed);
    EXPECT_EQ(streamed.spots_not_restored, 3u);
    EXPECT_TRUE(streamed.mpeg);
    EXPECT_EQ(output.bytes, lost);
}

// An ID3v1 tag at the end that lost CRs in its text fields: still 128
// bytes long by rule, so it shows how many; each LF takes one when it lost
// as many. With the last frame before it short too.
TEST(GuidedTags, Id3v1ThatCameUpShort)
{
    for (const bool last_frame_short : {false, true}) {
        Bytes original = fixture("vbr-44k-mono-id3v1.mp3");
        const std::size_t tag = original.size() - 128;
        ASSERT_EQ(std::string(original.begin() + static_cast<std::ptrdiff_t>(tag),
                              original.begin() + static_cast<std::ptrdiff_t>(tag) + 3),
                  "TAG");
        ASSERT_EQ(std::count(original.begin() + static_cast<std::ptrdiff_t>(tag), original.end(), '\n'), 0);
        for (const std::size_t field : {std::size_t{3 + 5}, std::size_t{97 + 2}}) {  // title, comment
            original[tag + field] = '\r';
            original[tag + field + 1] = '\n';
        }
        if (last_frame_short) {
            // A CR LF pair in its data (a byte of the audio changed).
            const guided::ChainFrame last = guided::walk_chain(original).frames.back();
            ASSERT_EQ(last.offset + last.header.length, tag);
            original[last.offset + last.header.length / 2] = '\r';
            original[last.offset + last.header.length / 2 + 1] = '\n';
        }
        const Bytes lost = crs_lost(original);
        const guided::GuidedPlan plan = guided::plan_guided_repair(lost);
        const Bytes mended = guided::apply_plan(lost, plan);
        EXPECT_EQ(mended.size(), original.size()) << last_frame_short;
        EXPECT_EQ(Bytes(mended.end() - 128, mended.end()), Bytes(original.end() - 128, original.end()));
        EXPECT_EQ(plan.spots_decided + plan.spots_guessed, last_frame_short ? 3u : 2u);
        if (!last_frame_short) {
            EXPECT_EQ(mended, original);
        }
    }
}

// An APEv2 tag before the ID3v1 tag at the end (or ending the file), that
// lost CRs in its text items and its cover: the sizes of the tag and of
// each item say which items lost how many; text and a PNG cover decide.
TEST(GuidedTags, ApeTagItemsAreMendedByTheirContent)
{
    const TagBytes cover = png_image(6, {150, 900}, 71, 5000);
    TagBytes cover_value;
    append(cover_value, std::string("cover.png") + '\0');
    append(cover_value, cover);
    const std::vector<ApeItem> items = {{"Title", TagBytes{'T', 'i', 't', 'l', 'e'}},
                                        {"Lyrics", [] { TagBytes t; append(t, crlf_lines(5)); return t; }()},
                                        {"Cover Art (Front)", cover_value, true},
                                        {"Comment", [] { TagBytes t; append(t, crlf_lines(2, "note")); return t; }()}};
    for (const bool with_id3v1 : {true, false}) {
        for (const bool id3v1_short : {false, true}) {
            if (id3v1_short && !with_id3v1)
                continue;
            Bytes audio = fixture("vbr-44k-mono-id3v1.mp3");
            Bytes id3v1(audio.end() - 128, audio.end());
            audio.resize(audio.size() - 128);
            if (id3v1_short) {
                id3v1[97 + 4] = '\r';
                id3v1[97 + 5] = '\n';
            }
            Bytes original = audio;
            append(original, ape_tag(items));
            if (with_id3v1)
                append(original, id3v1);
            const Bytes lost = crs_lost(original);
            const std::string name = std::string(with_id3v1 ? "with" : "without") + " ID3v1" + (id3v1_short ? " short" : "");
            ASSERT_EQ(original.size() - lost.size(), 5u + 1 + 2 + 2 + (id3v1_short ? 1 : 0)) << name;
            const guided::GuidedPlan plan = guided::plan_guided_repair(lost);
            EXPECT_EQ(guided::apply_plan(lost, plan), original) << name;
            EXPECT_EQ(plan.spots_guessed, 0u) << name;
            EXPECT_EQ(plan.spots_not_restored, 0u) << name;
            EXPECT_EQ(plan.frames_made_whole, 3u + (id3v1_short ? 1 : 0)) << name;
            const Bytes careful = carefully_cooked(original);
            MemorySource input(careful);
            MemorySink output;
            guided::GuidedPlan streamed;
            guided_copy(input, output, {.chunk_size = 1000}, streamed, 3000);
            EXPECT_EQ(output.bytes, original) << name;
        }
    }
}

// A Lyrics3v2 tag before the ID3v1 tag: its fields' decimal sizes and the
// tag's say which field lost how many bytes; lyrics that lost as many CRs
// as they hold LFs take one at each.
TEST(GuidedTags, Lyrics3FieldsAreMendedByTheirContent)
{
    const auto field = [](const std::string& name, const std::string& data) {
        char size[6];
        std::snprintf(size, sizeof size, "%05zu", data.size());
        return name + size + data;
    };
    const std::string body = "LYRICSBEGIN" + field("IND", "10") + field("LYR", crlf_lines(7, "sing")) +
                             field("ETT", "Title") + field("INF", "ripped\r\nby me");
    char size[7];
    std::snprintf(size, sizeof size, "%06zu", body.size());
    Bytes original = fixture("vbr-44k-mono-id3v1.mp3");
    const Bytes id3v1(original.end() - 128, original.end());
    original.resize(original.size() - 128);
    append(original, body + size + "LYRICS200");
    append(original, id3v1);
    const Bytes lost = crs_lost(original);
    ASSERT_EQ(original.size() - lost.size(), 8u);
    const guided::GuidedPlan plan = guided::plan_guided_repair(lost);
    EXPECT_EQ(guided::apply_plan(lost, plan), original);
    EXPECT_EQ(plan.frames_made_whole, 2u);
    EXPECT_EQ(plan.spots_decided, 8u);
    EXPECT_EQ(plan.spots_not_restored, 0u);
}

}  // namespace
}  // namespace kelbrin
