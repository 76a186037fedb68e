#include "judge.h"

#include <algorithm>
#include <cmath>

namespace kelbrin {

namespace {

// Odds as a sureness: what a user may read "sure" into.
Sureness from_odds(double odds)
{
    return odds >= 1e9 ? Sureness::sure : odds >= 1000 ? Sureness::fairly_sure : Sureness::likely;
}

// Frames are evidence where a walk finds a few and they fill most of the file.
bool covers_the_file(const FrameReport& walk)
{
    return walk.frames >= 2 && walk.bytes_outside_frames * 4 <= walk.stream_length;
}

bool has_audio(const FrameReport& as_is, const FrameReport& repaired)
{
    return covers_the_file(as_is) || covers_the_file(repaired);
}

// From the line endings alone (data that is not MPEG audio).
Judgement by_line_endings(const LineEndingCounts& counts)
{
    const bool random = looks_random(counts);
    const auto n = static_cast<double>(counts.lfs);
    if (counts.crlf_pairs == 0)
        return {Verdict::not_damaged, Basis::line_endings, random ? Sureness::fairly_sure : Sureness::likely, 0};
    if (counts.lfs_after_cr_cr == counts.lfs) {
        // A file cooked once shows CR CR LF where it had CR LF: once in 256 per LF.
        const double odds = std::pow(256.0, n);
        return {Verdict::cooked_twice, Basis::line_endings, random ? from_odds(odds) : Sureness::unsure,
                random ? odds : 0};
    }
    if (counts.bare_lfs() == 0) {
        const double odds = std::pow(256.0, n);
        // Blind cooking keeps the file's own CR LF pairs as CR CR LF: about
        // one per 256 pairs of random-like data. None among many: careful.
        const double expected_cr_cr_lf = static_cast<double>(counts.crlf_pairs) / 256.0;
        if (random && counts.lfs_after_cr_cr == 0 && expected_cr_cr_lf >= 4) {
            const double careful_odds = std::exp(expected_cr_cr_lf);
            return {Verdict::cooked_carefully, Basis::line_endings, from_odds(careful_odds), careful_odds};
        }
        return {Verdict::cooked, Basis::line_endings, random ? from_odds(odds) : Sureness::unsure,
                random ? odds : 0};
    }
    // A few bare LFs against many pairs: cooked, with a few LFs added later.
    if (counts.crlf_pairs >= 16 && counts.bare_lfs() * 16 <= counts.crlf_pairs)
        return {Verdict::cooked, Basis::line_endings, Sureness::likely, 0};
    return {Verdict::not_damaged, Basis::line_endings, random ? Sureness::sure : Sureness::likely, 0};
}

// Many breaks, or a long chain, make a frame-walk verdict sure.
Sureness by_breaks(std::uint64_t breaks, std::uint64_t frames)
{
    return breaks >= 3 || frames >= 20 ? Sureness::sure : Sureness::fairly_sure;
}

}  // namespace

bool cut_short(const FrameReport& as_is, const FrameReport& repaired)
{
    if ((as_is.id3v2_past_end && repaired.id3v2_past_end) || (as_is.first_frame_cut && repaired.first_frame_cut))
        return true;
    const auto declared = as_is.declared_frames ? as_is.declared_frames : repaired.declared_frames;
    if (!declared || *declared < 2)
        return false;
    const std::uint64_t found = std::max(as_is.first_stream_frames(), repaired.first_stream_frames());
    return found * 2 < *declared;
}

Judgement judge(const LineEndingCounts& counts, const FrameReport& as_is, const FrameReport& repaired)
{
    if (cut_short(as_is, repaired))
        return {Verdict::cut_short, Basis::info_header, Sureness::sure, 0};
    if (counts.lfs == 0)
        return {Verdict::nothing_to_repair, Basis::line_endings, Sureness::sure, 0};
    const bool audio = has_audio(as_is, repaired);
    if (!audio && looks_like_text(counts))
        return {counts.crlf_pairs > 0 ? Verdict::text_crlf : Verdict::not_damaged, Basis::text, Sureness::sure, 0};
    if (!audio)
        return by_line_endings(counts);

    const std::uint64_t now = as_is.chain_breaks;
    const std::uint64_t once_repaired = repaired.chain_breaks;
    const std::uint64_t frames = std::max(as_is.frames, repaired.frames);
    // Every LF after CR CR, and one repair is not enough.
    if (counts.lfs_after_cr_cr * 10 >= counts.lfs * 9 && counts.lfs_after_cr_cr > 0 && once_repaired > 0 &&
        repaired.long_frames > 0)
        return {Verdict::cooked_twice, Basis::frame_chain, by_breaks(once_repaired, frames), 0};
    // The repair mends the chain: fewer breaks, or as few and fewer bytes
    // outside frames (a short file may show no sync at all as it is).
    const bool mends = once_repaired < now ||
                       (repaired.bytes_outside_frames < as_is.bytes_outside_frames && repaired.frames > as_is.frames &&
                        covers_the_file(repaired) && !covers_the_file(as_is));
    if (counts.crlf_pairs > 0 && mends) {
        // The repair mends the chain; what it leaves broken is frames a byte
        // or so short: CRs of the file's own that it removed too.
        if (repaired.short_frames + repaired.tags_short > 0) {
            const bool all_explained = repaired.short_frames_holding_lfs == repaired.short_frames &&
                                       repaired.short_frames == once_repaired;
            return {Verdict::cooked_carefully, Basis::frame_chain,
                    all_explained ? by_breaks(now, frames) : Sureness::likely, 0};
        }
        return {Verdict::cooked, Basis::frame_chain,
                once_repaired == 0 ? by_breaks(now, frames) : Sureness::likely, 0};
    }
    if (as_is.short_frames + as_is.tags_short > 0 && as_is.long_frames == 0) {
        const bool all_explained = as_is.short_frames_holding_lfs == as_is.short_frames &&
                                   as_is.short_frames == now;
        return {Verdict::crs_lost, Basis::frame_chain, all_explained ? by_breaks(now, frames) : Sureness::likely, 0};
    }
    if (now == 0 && covers_the_file(as_is))
        return {Verdict::not_damaged, Basis::frame_chain, by_breaks(0, frames), 0};
    Judgement fallback = by_line_endings(counts);
    fallback.sureness = Sureness::unsure;
    fallback.odds_against_chance = 0;
    return fallback;
}

}  // namespace kelbrin
