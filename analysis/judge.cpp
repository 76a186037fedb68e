#include "analysis/judge.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <optional>

namespace kelbrin {

namespace {

// Odds as a sureness: what a user may read "sure" into.
Sureness from_odds(double odds)
{
    return odds >= 1e9 ? Sureness::sure : odds >= 1000 ? Sureness::fairly_sure : Sureness::likely;
}

// The odds against finding none of something a file would hold `expected`
// of by chance (Poisson: e^expected).
double odds_of_none(double expected)
{
    return std::exp(std::min(expected, 700.0));
}

// None of at least this many expected tells a loss (once in 22,026 by chance).
constexpr double enough_to_tell = 10;

// The log of the odds that `seen` CR CR LF come from careful cooking (the
// file's own, about one in 256 of its CR LF pairs, at least one expected)
// rather than blind cooking (`blind` expected): the ratio of the Poisson
// likelihoods.
double careful_over_blind(double blind, std::uint64_t seen)
{
    const double careful = std::max(1.0, blind / 256);
    if (blind <= careful)
        return 0;
    return (blind - careful) - static_cast<double>(seen) * std::log(blind / careful);
}
// Below this many CR LF pairs expected, a file without any proves nothing.
constexpr double too_few_to_tell = 4;

Remedy remedy_for(Verdict verdict, bool audio)
{
    switch (verdict) {
    case Verdict::cooked: return Remedy::plain;
    case Verdict::cooked_twice: return Remedy::plain_twice;
    case Verdict::cooked_carefully:
    case Verdict::crs_lost: return audio ? Remedy::guided : Remedy::none;
    case Verdict::every_cr_to_lf:
    case Verdict::crs_removed:
    case Verdict::cr_nul_lost:
    case Verdict::cut_short:
    case Verdict::damaged:
    case Verdict::line_end_appended: return Remedy::none;
    case Verdict::not_sure:
    case Verdict::not_damaged:
    case Verdict::nothing_to_repair:
    case Verdict::text_crlf: return Remedy::none_needed;
    }
    return Remedy::none;
}

Judgement verdict_of(Verdict verdict, Basis basis, Sureness sureness, double odds = 0, double expected = 0)
{
    return {verdict, basis, sureness, odds, remedy_for(verdict, false), expected};
}

Judgement by_odds(Verdict verdict, Basis basis, double expected)
{
    const double odds = odds_of_none(expected);
    return verdict_of(verdict, basis, from_odds(odds), odds, expected);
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

// UTF-16 text: a byte-order mark, and NULs between the letters.
bool looks_like_utf16(const LineEndingCounts& counts)
{
    const bool mark = (counts.first_bytes[0] == 0xFF && counts.first_bytes[1] == 0xFE) ||
                      (counts.first_bytes[0] == 0xFE && counts.first_bytes[1] == 0xFF);
    return mark && counts.controls * 3 >= counts.bytes;
}

// Damage that leaves no CR LF pair to count: every CR gone (turned into LF,
// or dropped), or the NUL after every CR. The bytes beside CR in value say
// how many there would be.
std::optional<Judgement> by_missing_bytes(const LineEndingCounts& counts, double enough = enough_to_tell)
{
    const double crs = counts.crs_by_chance();
    if (counts.crs == 0 && counts.lfs > 0 && crs >= enough) {
        // A CR turned into LF doubles the LFs; dropped, it leaves them as they were.
        const bool to_lf = static_cast<double>(counts.lfs) >= 1.5 * crs;
        return by_odds(to_lf ? Verdict::every_cr_to_lf : Verdict::crs_removed, Basis::line_endings, crs);
    }
    // The Telnet rule keeps every CR: a file with fewer CRs than its
    // neighbours in value promise would have held fewer CR NUL pairs too.
    const double scarcity = crs > 0 ? std::min(1.0, static_cast<double>(counts.crs) / crs) : 1.0;
    const double cr_nuls = counts.cr_nul_pairs_by_chance() * scarcity;
    if (counts.crs > 0 && counts.cr_nul_pairs == 0 && cr_nuls >= enough)
        return by_odds(Verdict::cr_nul_lost, Basis::line_endings, cr_nuls);
    return std::nullopt;
}

// A format's own structure, where one is recognised: it says whether the
// file is whole as it is, or once plain-repaired; the line endings then name
// the damage that neither mends.
std::optional<Judgement> by_structure(const LineEndingCounts& counts, const StructureCheck& structure)
{
    if (!structure.recognised())
        return std::nullopt;
    // Stopped short where a text-mode read on Windows stops: at a byte 0x1A.
    if (structure.ends_early && counts.ctrl_zs == 0)
        return verdict_of(Verdict::cut_short, Basis::structure, Sureness::sure);
    const Soundness as_is = structure.as_is;
    const Soundness repaired = structure.repaired;
    if (as_is == Soundness::whole && structure.complete)
        return verdict_of(Verdict::not_damaged, Basis::structure, Sureness::sure);
    if (as_is != Soundness::whole && repaired == Soundness::whole)
        return verdict_of(Verdict::cooked, Basis::structure, Sureness::sure);
    if (as_is == Soundness::whole && repaired == Soundness::broken) {
        // Neither blind-cooked nor CR-lost where the structure shows it.
        if (counts.bare_lfs() == 0 && counts.crlf_pairs > 1) {
            // Careful cooking leaves no LF without its CR; an untouched file
            // has each LF after a CR once in 256 times.
            const double odds = std::pow(256.0, static_cast<double>(counts.crlf_pairs - 1));
            return verdict_of(Verdict::cooked_carefully, Basis::structure, from_odds(odds), odds);
        }
        if (auto missing = by_missing_bytes(counts))
            return missing;
        return verdict_of(Verdict::not_damaged, Basis::structure, Sureness::fairly_sure);
    }
    if (as_is == Soundness::unknown && repaired == Soundness::broken && structure.complete && counts.crlf_pairs > 0) {
        // The plain repair breaks it (a format that cannot tell whether it is
        // whole as it is, as a font whose checksums fail): not cooked blindly.
        if (counts.bare_lfs() == 0) {
            const double odds = std::pow(256.0, static_cast<double>(counts.crlf_pairs - 1));
            return verdict_of(Verdict::cooked_carefully, Basis::structure, from_odds(odds), odds);
        }
        return verdict_of(Verdict::not_damaged, Basis::structure, Sureness::fairly_sure);
    }
    if (as_is != Soundness::broken || repaired != Soundness::broken)
        return std::nullopt;
    // Broken as it is and once repaired: damaged for sure; which way, the line endings say.
    Judgement judgement = verdict_of(Verdict::damaged, Basis::structure, Sureness::sure);
    // The damage is certain: fewer missing ones name its kind, unless what
    // happened to the CR LF pairs explains it (every LF after a CR, or no
    // pair left among many CRs): then a count of bytes beside CR, which a
    // format's headers can skew, must be as telling as anywhere else.
    const bool line_ends_explain = (counts.crlf_pairs > 0 && counts.bare_lfs() == 0) ||
                                   (counts.crlf_pairs == 0 && counts.crs > 0 && counts.lfs > 0);
    if (auto missing = by_missing_bytes(counts, line_ends_explain ? enough_to_tell : 3)) {
        judgement.verdict = missing->verdict;
        judgement.expected = missing->expected;
    } else if (counts.crlf_pairs == 0 && counts.crs > 0) {
        judgement.verdict = Verdict::crs_lost;
    } else if (counts.lfs > 0 && counts.lfs_after_cr_cr == counts.lfs) {
        judgement.verdict = Verdict::cooked_twice;
    } else if (counts.crlf_pairs > 0 && counts.bare_lfs() == 0) {
        judgement.verdict = Verdict::cooked_carefully;
    }
    judgement.remedy = remedy_for(judgement.verdict, false);
    return judgement;
}

// From the line endings alone (data that is not MPEG audio).
Judgement by_line_endings(const LineEndingCounts& counts)
{
    const bool random = looks_random(counts);
    const auto n = static_cast<double>(counts.lfs);
    if (counts.crlf_pairs == 0) {
        // Random-like bytes hold a CR LF pair about once in 65,536: none
        // where many belong means CR LF became LF; where few belong, it shows nothing.
        const double expected = counts.crlf_pairs_by_chance();
        if (random && counts.crs > 0 && expected >= too_few_to_tell)
            return by_odds(Verdict::crs_lost, Basis::line_endings, expected);
        if (random)
            return verdict_of(Verdict::not_sure, Basis::line_endings, Sureness::unsure, 0, expected);
        return verdict_of(Verdict::not_damaged, Basis::line_endings, Sureness::likely);
    }
    if (counts.lfs_after_cr_cr == counts.lfs) {
        // A file cooked once shows CR CR LF where it had CR LF: once in 256 per LF.
        const double odds = std::pow(256.0, n);
        return verdict_of(Verdict::cooked_twice, Basis::line_endings, random ? from_odds(odds) : Sureness::unsure,
                          random ? odds : 0);
    }
    if (counts.bare_lfs() == 0) {
        const double odds = std::pow(256.0, n);
        // Blind cooking keeps the file's own CR LF pairs as CR CR LF. How
        // many it had, the LFs after the bytes beside CR say (cooked to
        // 0x0C CR LF): none among many is careful cooking. A file that had
        // none of its own comes out the same either way: the plain repair is exact.
        // From one expected on, none is likelier careful than blind (e^N to 1).
        const double expected_cr_cr_lf = counts.original_crlf_pairs_by_chance();
        if (random && counts.lfs_after_cr_cr == 0 && expected_cr_cr_lf >= 1)
            return by_odds(Verdict::cooked_carefully, Basis::line_endings, expected_cr_cr_lf);
        // A few CR CR LF where blind cooking would have made many are the
        // file's own, which careful cooking keeps (about one in 256 of its
        // CR LF pairs follows another CR).
        if (random && counts.lfs_after_cr_cr > 0) {
            const double log_odds = careful_over_blind(expected_cr_cr_lf, counts.lfs_after_cr_cr);
            if (log_odds >= enough_to_tell)
                return verdict_of(Verdict::cooked_carefully, Basis::line_endings,
                                  from_odds(odds_of_none(log_odds)), odds_of_none(log_odds), expected_cr_cr_lf);
        }
        return verdict_of(Verdict::cooked, Basis::line_endings, random ? from_odds(odds) : Sureness::unsure,
                          random ? odds : 0);
    }
    // A few bare LFs against many pairs: cooked, with a few LFs added later.
    if (counts.crlf_pairs >= 16 && counts.bare_lfs() * 16 <= counts.crlf_pairs)
        return verdict_of(Verdict::cooked, Basis::line_endings, Sureness::likely);
    return verdict_of(Verdict::not_damaged, Basis::line_endings, random ? Sureness::sure : Sureness::likely);
}

// Many breaks, or a long chain, make a frame-walk verdict sure.
Sureness by_breaks(std::uint64_t breaks, std::uint64_t frames)
{
    return breaks >= 3 || frames >= 20 ? Sureness::sure : Sureness::fairly_sure;
}

// A line end after the last frame or tag, and the chain whole but for it:
// as it is, the file is that and nothing else; once repaired (a cooked
// file), the plain repair keeps it, so it is not the right repair alone.
Judgement with_line_end_appended(Judgement judgement, const FrameReport& as_is, const FrameReport& repaired)
{
    const bool alone = as_is.line_end_appended > 0 && as_is.chain_breaks <= 1 && as_is.short_frames == 0 &&
                       as_is.long_frames == 0;
    if (alone && (judgement.verdict == Verdict::not_damaged || judgement.verdict == Verdict::not_sure)) {
        judgement = verdict_of(Verdict::line_end_appended, Basis::frame_chain, Sureness::sure);
        judgement.line_end_appended = as_is.line_end_appended;
    } else if (judgement.verdict == Verdict::cooked && judgement.basis == Basis::frame_chain &&
               repaired.line_end_appended > 0 && repaired.chain_breaks <= 1) {
        judgement.line_end_appended = repaired.line_end_appended;
        judgement.sureness = Sureness::sure;
        judgement.remedy = Remedy::none;
    }
    return judgement;
}

// MPEG audio that ends inside a frame, and is otherwise whole or lost
// only CRs, was cut: where it holds no byte 0x1A though several belong, by a
// text-mode read on Windows, which stops at the first one (and loses CRs).
std::optional<Judgement> cut_at_the_end(const Judgement& judgement, const LineEndingCounts& counts,
                                        const FrameReport& as_is)
{
    const bool undamaged_else = judgement.verdict == Verdict::not_damaged || judgement.verdict == Verdict::not_sure ||
                                judgement.verdict == Verdict::crs_lost ||
                                judgement.verdict == Verdict::nothing_to_repair;
    if (!undamaged_else || !as_is.found() || !(as_is.last_frame_truncated || as_is.first_frame_cut) ||
        counts.ctrl_zs > 0)
        return std::nullopt;
    const double expected = counts.ctrl_zs_by_chance();
    if (expected >= 5)
        return by_odds(Verdict::cut_short, Basis::line_endings, expected);
    return verdict_of(Verdict::cut_short, Basis::line_endings, Sureness::likely, 0, expected);
}

Judgement judge_audio(const LineEndingCounts& counts, const FrameReport& as_is, const FrameReport& repaired)
{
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
        if (repaired.short_frames + repaired.tags_short + repaired.end_tags_short > 0) {
            const bool all_explained = repaired.short_frames_holding_lfs == repaired.short_frames &&
                                       repaired.short_frames == once_repaired;
            return {Verdict::cooked_carefully, Basis::frame_chain,
                    all_explained ? by_breaks(now, frames) : Sureness::likely, 0};
        }
        return {Verdict::cooked, Basis::frame_chain,
                once_repaired == 0 ? by_breaks(now, frames) : Sureness::likely, 0};
    }
    if (as_is.short_frames + as_is.tags_short + as_is.end_tags_short > 0 && as_is.long_frames == 0) {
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

Judgement judge_by_evidence(const LineEndingCounts& counts, const FrameReport& as_is, const FrameReport& repaired,
                            const StructureCheck& structure);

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

Judgement judge(const LineEndingCounts& counts, const FrameReport& as_is, const FrameReport& repaired,
                const StructureCheck& structure)
{
    if (looks_like_utf16(counts) && counts.crlf_pairs == 0)
        return verdict_of(Verdict::not_damaged, Basis::text, Sureness::likely);
    if (cut_short(as_is, repaired))
        return verdict_of(Verdict::cut_short, Basis::info_header, Sureness::sure);
    Judgement judgement = judge_by_evidence(counts, as_is, repaired, structure);
    if (auto cut = cut_at_the_end(judgement, counts, as_is))
        return *cut;
    return with_line_end_appended(judgement, as_is, repaired);
}

namespace {

// The formats whose lost CRs the guided repair puts back by their own
// structure (formats/): it says for each file whether it made it whole.
bool restorable_format(const StructureCheck& structure)
{
    if (!structure.format)
        return false;
    const std::string format = structure.format;
    return format == "PNG" || format == "ZIP" || format == "Ogg" || format == "FLAC" || format == "gzip";
}

// The verdict from what the bytes, the frames and the format's structure show.
Judgement judge_by_evidence(const LineEndingCounts& counts, const FrameReport& as_is, const FrameReport& repaired,
                            const StructureCheck& structure)
{
    const bool audio = has_audio(as_is, repaired);
    if (counts.lfs == 0 && !structure.recognised())
        return verdict_of(Verdict::nothing_to_repair, Basis::line_endings, Sureness::sure);
    if (auto by_format = by_structure(counts, structure)) {
        // Lost CRs that the format's own lengths and checksums can put back.
        const bool lost_crs = by_format->verdict == Verdict::cooked_carefully || by_format->verdict == Verdict::crs_lost;
        // Broken both ways with no CR LF pair left: the CRs of every pair may
        // be all it lost (a file with few LFs shows nothing more); the
        // format's checksums tell when -g tries.
        const bool maybe_lost_crs = by_format->verdict == Verdict::damaged && counts.crlf_pairs == 0 && counts.lfs > 0;
        if ((lost_crs || maybe_lost_crs) && restorable_format(structure))
            by_format->remedy = Remedy::guided;
        return *by_format;
    }
    if (!audio && looks_like_text(counts))
        return verdict_of(counts.crlf_pairs > 0 ? Verdict::text_crlf : Verdict::not_damaged, Basis::text,
                          Sureness::sure);
    if (auto missing = by_missing_bytes(counts))
        return *missing;
    if (!audio)
        return by_line_endings(counts);
    Judgement judgement = judge_audio(counts, as_is, repaired);
    judgement.remedy = remedy_for(judgement.verdict, judgement.basis == Basis::frame_chain);
    return judgement;
}

}  // namespace

}  // namespace kelbrin
