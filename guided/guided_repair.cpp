#include "guided/guided_repair.h"

#include "formats/mpeg/layer2_check.h"
#include "guided/id3v2_frames.h"
#include "guided/tag_content.h"
#include "guided/tag_end.h"
#include "repair/line_bytes.h"

#include <algorithm>
#include <map>

namespace kelbrin::guided {

namespace {

// Frames with more LFs than this many ways to place their lost CRs are
// tried only this far; the rest of the ways are never chosen.
constexpr std::size_t max_choices = 512;
// Bytes of neighbouring frames to lay out around a frame: the bit reservoir
// reaches back at most 511 bytes.
constexpr std::size_t reservoir_reach = 600;
// Intact frames learnt from, to know how the encoder ends its granules and
// what its Layer II frames hold: every one until the habits are known well,
// then one in so many.
constexpr std::uint64_t granules_known_well = 4000;
constexpr std::uint64_t frames_known_well = 1000;
constexpr std::uint64_t frames_between_samples = 256;
// The start of the stream learnt from before any frame is judged: less than
// the first stretch always walks (twice walk_lookahead after a tag), less
// the frames' reach into their neighbours.
constexpr std::size_t warm_up_bytes = 12 * 1024;
// How much closer (in log magnitude summed over the lines of every granule
// compared) the smoothest candidate's spectra must be than the next one's
// for the choice to count as decided. On the 36 real-size files of the
// corpus test (72 copies) the picks were wrong 110 times in 312 with a
// lead under 5, 8 in 137 at 10-15, 1 in 104 at 15-20 (a lead of 18.5),
// none in some 1,500 above 20.
constexpr double clear_spectral_lead = 25.0;
// What choosing another Layer III candidate instead of the one chosen costs
// the music CRC's search (the likelier, the cheaper): 1, and 1 more for
// each spectral_gap_per_cost its spectrum lies further from its
// neighbours' than the chosen one's (a guess with a lead of 7 or more was
// right in 105 of 112 on the 36 real-size files of the corpus test, with
// less in 132 of 196); a candidate whose spectrum was not measured, its
// rank and cost_unmeasured more.
constexpr double spectral_gap_per_cost = 3.0;
constexpr std::size_t cost_unmeasured = 3;
// What the JPEG covers' placements of a stream may decode in all, in bytes
// of picture decoded over and over: a few MiB, and as much again as the
// stream holds, so that they cost at most a small multiple of reading it
// (a placement takes a pass over the picture for each of its size; the 36
// real-size files of the corpus test needed at most 1.2 times their size,
// a progressive cover); where the size is not known, a fixed amount.
constexpr std::uint64_t picture_work_base = std::uint64_t{2} << 20;
constexpr std::uint64_t picture_work_unknown_size = std::uint64_t{64} << 20;

// Bytes of frames kept before the first frame still to plan, for the bit
// reservoir of the frames after it.
constexpr std::size_t look_back = 4096;
// The checks of a short frame's candidates are paid for from credit that
// every byte of the stream earns, counted in bytes judged: however many
// frames come up short and however many ways each has, the guided work
// stays a bounded multiple of reading the stream. A frame whose ways cost
// more than the credit left is not judged: its CRs go before the first
// LFs, counted as undecided. Real files spend a fraction of what they
// earn; a stream crafted so that every frame is short and full of LFs
// runs out after its first megabytes.
constexpr std::uint64_t judging_allowance = 2 * 1024 * 1024;
constexpr std::uint64_t credit_per_stream_byte = 2;
// The Layer II check decodes every sample code of the frame: about eight
// times the time per byte of the Layer III checks, which stop at the
// first granule boundary that does not fit.
constexpr std::uint64_t layer2_cost_per_byte = 8;

using Choice = std::vector<std::size_t>;

// How many ways choices_of gives: the multisets of `count` of `candidates`
// LFs, at most max_choices.
std::size_t ways_to_choose(std::size_t candidates, std::size_t count)
{
    if (count == 0 || candidates == 0)
        return 0;
    std::size_t ways = 1;  // C(candidates + count - 1, count), built up so that each step stays whole
    for (std::size_t i = 1; i <= count && ways <= max_choices; ++i)
        ways = ways * (candidates + i - 1) / i;
    return std::min(ways, max_choices);
}

// The way choices_of would put first where nothing tells the ways apart.
Choice first_way(const std::vector<std::size_t>& candidates, std::size_t count)
{
    Choice way;
    for (std::size_t i = 0; i < count; ++i)
        way.push_back(candidates[std::min(i, candidates.size() - 1)]);
    return way;
}

// Every way to pick `count` of the candidates, in order, up to max_choices.
// One LF may take more than one CR: a transfer that turns CR LF into LF
// leaves an original CR CR LF as CR LF, which the plain repair then makes
// LF.
std::vector<Choice> choices_of(const std::vector<std::size_t>& candidates, std::size_t count)
{
    std::vector<Choice> choices;
    Choice picked;
    const auto pick = [&](auto& self, std::size_t from) -> void {
        if (choices.size() >= max_choices)
            return;
        if (picked.size() == count) {
            choices.push_back(picked);
            return;
        }
        for (std::size_t i = from; i < candidates.size(); ++i) {
            picked.push_back(candidates[i]);
            self(self, i);
            picked.pop_back();
        }
    };
    if (count > 0 && !candidates.empty())
        pick(pick, 0);
    // Distinct LFs first: where nothing tells the ways apart, the first is taken.
    std::stable_partition(choices.begin(), choices.end(),
                          [](const Choice& c) { return std::adjacent_find(c.begin(), c.end()) == c.end(); });
    return choices;
}

// bytes[from, to) with a CR put back before each chosen LF.
std::vector<unsigned char> with_crs(std::span<const unsigned char> bytes, std::size_t from, std::size_t to,
                                    const Choice& choice)
{
    std::vector<unsigned char> mended;
    mended.reserve(to - from + choice.size());
    std::size_t at = from;
    for (const std::size_t lf : choice) {
        mended.insert(mended.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                      bytes.begin() + static_cast<std::ptrdiff_t>(lf));
        mended.push_back(CR);
        at = lf;
    }
    mended.insert(mended.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                  bytes.begin() + static_cast<std::ptrdiff_t>(to));
    return mended;
}

}  // namespace

StreamPlanner::StreamPlanner(std::int64_t stream_size)
    : picture_work_left_(stream_size < 0 ? picture_work_unknown_size
                                         : picture_work_base + static_cast<std::uint64_t>(stream_size))
{
}

std::size_t StreamPlanner::first_stretch_wanted(std::span<const unsigned char> start, std::size_t stretch)
{
    const std::size_t tag = id3v2_length(start);
    // A tag too large to mend is not held whole: it streams past.
    return tag > max_mended_tag ? stretch : std::max(stretch, tag + 2 * walk_lookahead);
}

std::size_t StreamPlanner::plan_stretch(std::span<const unsigned char> bytes, std::size_t base, bool at_end)
{
    bytes_ = bytes;
    base_ = base;
    const std::size_t end = base + bytes.size();
    if (!started_) {
        started_ = true;
        const FrameChain tag = tag_at_start(bytes, at_end);
        point_.at = tag.tag_length - tag.tag_short_by;
        point_at_start_ = tag.tag_length;
        if (tag.tag_too_large) {
            large_tag_ = tag.tag_length;
            point_.at = large_tag_ - std::min(large_tag_, max_lost_behind_large_tag);
        }
        if (tag.tag_short_by > 0)
            mend_tag(tag);
        // The tags after it are mended as tags between songs are, once the
        // frame after them shows what the last one lost.
        if (tag.tag_followed_by_tag)
            planned_end_ = point_.at;
    }
    if (large_tag_ > 0 && !measure_large_tag(bytes, base, at_end)) {
        // The tag streams through as it is, but for its end.
        keep_from_ = std::max(base, std::min(end, point_.at));
        return keep_from_;
    }

    // Walk on, leaving room to look ahead of the last frame.
    const std::size_t limit = at_end ? bytes.size() : bytes.size() - std::min(bytes.size(), walk_lookahead);
    if (!point_.finished && point_.at < base + limit) {
        WalkPoint from = point_;
        from.at -= base;
        std::vector<ChainFrame> fresh;
        point_ = walk_frames(bytes, at_end, limit, from, fresh);
        point_.at += base;
        for (ChainFrame& frame : fresh) {
            frame.offset += base;
            frames_.push_back(frame);
        }
        plan_.mpeg = plan_.mpeg || !frames_.empty();
    }

    // Plan the frames whose neighbours in the reservoir have been walked.
    const std::size_t plan_below = at_end ? end : base + limit - std::min(base + limit, look_back);
    const std::size_t first = decided_;
    std::size_t last = first;
    while (last < frames_.size() && frames_[last].offset < plan_below)
        ++last;
    // Each frame is judged by what the frames before it taught, and by the
    // intact frames at the start of the stream (all walked in the first
    // stretch), so that the plan does not depend on where the stretches
    // begin and end.
    if (!warmed_up_) {
        warmed_up_ = true;
        warm_up_end_ = point_at_start_ + warm_up_bytes;
        for (std::size_t i = first; i < frames_.size() && frames_[i].offset < warm_up_end_; ++i)
            if (frames_[i].short_by == 0)
                learn_from(i);
    }
    for (std::size_t i = first; i < last; ++i) {
        if (planned_end_ && *planned_end_ < frames_[i].offset)
            mend_tags_between(*planned_end_, frames_[i].offset);
        planned_end_ = frames_[i].offset + frames_[i].held();
        if (frames_[i].short_by > 0) {
            habits_ = tally_.habits();
            mend_frame(i);
        } else if (frames_[i].offset >= warm_up_end_) {
            learn_from(i);
        }
        ++frames_planned_;
    }
    decided_ = last;
    if (at_end && point_.finished) {
        // The tags begin after the last frame, whatever the walk stopped on.
        std::size_t audio_end = point_.at;
        std::size_t last_frame_end = audio_end;
        if (!frames_.empty()) {
            last_frame_end = frames_.back().offset + frames_.back().held();
            audio_end = std::max(audio_end, last_frame_end);
        }
        mend_end_tags(audio_end, last_frame_end);
    }

    std::size_t stable = at_end ? end : std::min(end, decided_ < frames_.size() ? frames_[decided_].offset : point_.at);
    if (const auto waiting = tag_waiting(end); waiting && !at_end)
        stable = std::min(stable, *waiting);
    // Keep the frames the next stretch's frames may reach back into.
    std::size_t keep = decided_;
    while (keep > 0 && frames_[keep - 1].offset + frames_[keep - 1].held() + look_back > stable)
        --keep;
    frames_.erase(frames_.begin(), frames_.begin() + static_cast<std::ptrdiff_t>(keep));
    decided_ -= keep;
    const std::size_t oldest = frames_.empty() ? stable : std::min(stable, frames_.front().offset);
    mended_.erase(mended_.begin(), mended_.lower_bound(oldest));
    keep_from_ = std::max(base, oldest);
    return stable;
}

FrameView StreamPlanner::view(std::size_t i) const
{
    const ChainFrame& frame = frames_[i];
    if (const auto found = mended_.find(frame.offset); found != mended_.end())
        return {.bytes = found->second, .header = frame.header, .whole = true};
    return {.bytes = local(frame.offset, frame.held()), .header = frame.header, .whole = frame.short_by == 0};
}

bool StreamPlanner::adjoins(std::size_t i) const  // frame i + 1 starts where frame i ends
{
    const ChainFrame& frame = frames_[i];
    return frame.offset + frame.held() == frames_[i + 1].offset;
}

// The frames around frame i that its bit reservoir may involve; the index
// of frame i among them.
std::pair<std::vector<FrameView>, std::size_t> StreamPlanner::neighbourhood(std::size_t i) const
{
    std::size_t first = i;
    for (std::size_t reach = 0; first > 0 && reach < reservoir_reach && adjoins(first - 1); --first)
        reach += frames_[first - 1].held();
    std::size_t last = i;
    for (std::size_t reach = 0; last + 1 < frames_.size() && reach < reservoir_reach && adjoins(last); ++last)
        reach += frames_[last + 1].held();
    std::vector<FrameView> views;
    for (std::size_t j = first; j <= last; ++j)
        views.push_back(view(j));
    return {std::move(views), i - first};
}

void StreamPlanner::learn_from(std::size_t i)
{
    const ChainFrame& frame = frames_[i];
    const bool sampled = frames_planned_ % frames_between_samples == 0;
    if (frame.header.layer == 2) {
        // What the intact frames break: each frame's scalefactors (an
        // encoder may write index 63 rarely), the samples of some.
        const bool in_full = layer2_frames_checked_ < frames_known_well || sampled;
        if (!in_full && (layer2_faults_seen_ & layer2::scalefactor_63))
            return;
        const auto bytes = local(frame.offset, frame.held());
        const auto depth = in_full ? layer2::Depth::samples : layer2::Depth::scalefactors;
        layer2_faults_seen_ |= layer2::check_frame(bytes.data(), bytes.size(), frame.header, depth).faults;
        layer2_frames_checked_ += in_full;
    } else if (frame.header.layer == 3 && (tally_.granules < granules_known_well || sampled)) {
        auto [views, index] = neighbourhood(i);
        if (std::all_of(views.begin(), views.end(), [](const FrameView& v) { return v.whole; }))
            tally_endings(views, index, tally_);
    }
}

// A Layer II frame fails where it breaks a rule the file's intact frames
// keep; else it fits (its ancillary data, if any, can hold anything). How
// unlikely its samples look ranks a tie: a scalefactor left without its
// peak first, then the samples' cost (-4.7 to 0 a sample, twice that in
// the lowest subbands, 2304 samples at most: under 13,000 in all, so one
// unheld peak outweighs any difference in it).
CandidateFit StreamPlanner::judge_layer2(std::span<const unsigned char> frame, const FrameHeader& header,
                                         double& unlikeliness) const
{
    const layer2::FrameCheck check = layer2::check_frame(frame.data(), frame.size(), header);
    unlikeliness = check.unheld_peaks * 1e5 + check.sample_cost;
    return check.faults & ~layer2_faults_seen_ ? CandidateFit::fails : CandidateFit::fits;
}

void StreamPlanner::mend_frame(std::size_t i)
{
    const ChainFrame& frame = frames_[i];
    const std::size_t from = frame.offset - base_;
    const std::size_t end = from + frame.held();
    const std::vector<std::size_t> lfs = lf_positions(bytes_, from + 4, end);
    const std::size_t ways = ways_to_choose(lfs.size(), frame.short_by);
    if (ways == 0)
        return;  // no LF: not a frame this repair can mend

    auto [views, index] = neighbourhood(i);
    std::uint64_t cost_of_one = 0;  // in bytes judged
    if (frame.header.layer == 2) {
        cost_of_one = layer2_cost_per_byte * (frame.held() + frame.short_by);
    } else {
        for (const FrameView& view : views)
            cost_of_one += view.bytes.size();
    }
    if (!afford(frame.offset, ways * cost_of_one)) {
        record_undecided(first_way(lfs, frame.short_by), base_);
        return;
    }
    const std::vector<Choice> choices = choices_of(lfs, frame.short_by);
    std::vector<std::vector<unsigned char>> candidates;
    std::vector<std::size_t> fitting;
    std::vector<std::size_t> not_failing;
    std::vector<int> unusual(choices.size(), 0);
    std::vector<double> unlikeliness(choices.size(), 0);
    for (std::size_t c = 0; c < choices.size(); ++c) {
        candidates.push_back(with_crs(bytes_, from, end, choices[c]));
        views[index] = {.bytes = candidates.back(), .header = frame.header, .whole = true};
        const CandidateFit fit = frame.header.layer == 2 ? judge_layer2(candidates.back(), frame.header, unlikeliness[c])
                                                         : judge_frame(views, index, habits_, &unusual[c], &granule_memo_);
        if (fit == CandidateFit::fits)
            fitting.push_back(c);
        if (fit != CandidateFit::fails)
            not_failing.push_back(c);
    }
    // Of the candidates the bitstream allows, those that break the fewest
    // of the encoder's habits; the bitstream decides where one is left.
    std::vector<std::size_t> best = fitting.empty() ? not_failing : fitting;
    if (!fitting.empty()) {
        int least = unusual[best.front()];
        for (const std::size_t c : best)
            least = std::min(least, unusual[c]);
        std::erase_if(best, [&](std::size_t c) { return unusual[c] != least; });
    }
    std::size_t chosen = best.empty() ? 0 : best.front();
    bool decided = not_failing.size() == 1 || (!fitting.empty() && best.size() == 1);
    std::vector<double> distances(choices.size(), -1);  // the tie's ranking: smaller first
    if (!decided && best.size() > 1 && frame.header.layer == 2) {
        // A Layer II tie (a change in ancillary data, or LFs a few bytes
        // apart): the candidate whose samples look most like sound, still a guess.
        for (const std::size_t c : best)
            distances[c] = unlikeliness[c];
        chosen = *std::min_element(best.begin(), best.end(),
                                   [&](std::size_t a, std::size_t b) { return unlikeliness[a] < unlikeliness[b]; });
    } else if (!decided && best.size() > 1) {
        // Still a tie: the candidate whose spectrum is closest to its
        // neighbours' in time; a clear lead counts as decided.
        if (!judge_with_next_frame(i, views, index, cost_of_one, candidates, best, distances)) {
            const bool affordable = afford(frame.offset, best.size() * cost_of_one);
            for (const std::size_t c : affordable ? best : std::vector<std::size_t>{}) {
                views[index] = {.bytes = candidates[c], .header = frame.header, .whole = true};
                distances[c] = spectral_distance(views, index, &granule_memo_);
            }
        }
        decided = best.size() == 1;
        chosen = best.front();
        double nearest = -1;
        double runner_up = -1;
        for (const std::size_t c : best) {
            const double distance = distances[c];
            if (distance < 0)
                continue;
            if (nearest < 0 || distance < nearest) {
                runner_up = nearest;
                nearest = distance;
                chosen = c;
            } else if (runner_up < 0 || distance < runner_up) {
                runner_up = distance;
            }
        }
        decided = decided || (nearest >= 0 && runner_up >= 0 && runner_up - nearest >= clear_spectral_lead);
    }
    decided = decided || choices.size() == 1;
    const std::size_t unit_start = frame.offset + plan_.crs_put_back - base_;
    if (!decided) {
        // The others, best first: those tied with the one chosen (nearest
        // spectrum first), then the rest that fit (fewest broken habits
        // first), then those the bitstream could not judge; the ones it
        // failed only where it failed them all.
        std::stable_sort(best.begin(), best.end(), [&](std::size_t a, std::size_t b) {
            return (distances[a] >= 0) != (distances[b] >= 0) ? distances[a] >= 0 : distances[a] < distances[b];
        });
        std::stable_sort(fitting.begin(), fitting.end(), [&](std::size_t a, std::size_t b) { return unusual[a] < unusual[b]; });
        std::vector<std::size_t> ranked = {chosen};
        for (const std::vector<std::size_t>* group : {&best, &fitting, &not_failing})
            for (const std::size_t c : *group)
                if (std::find(ranked.begin(), ranked.end(), c) == ranked.end())
                    ranked.push_back(c);
        for (std::size_t c = 0; c < choices.size() && not_failing.empty(); ++c)
            if (std::find(ranked.begin(), ranked.end(), c) == ranked.end())
                ranked.push_back(c);
        std::vector<std::size_t> costs;  // of each candidate after the one chosen, for the music CRC's search
        for (std::size_t r = 1; r < ranked.size(); ++r) {
            const double chosen_distance = distances[chosen];
            const double distance = distances[ranked[r]];
            if (frame.header.layer != 3)
                costs.push_back(r);
            else if (chosen_distance >= 0 && distance >= 0)
                costs.push_back(1 + static_cast<std::size_t>((distance - chosen_distance) / spectral_gap_per_cost));
            else
                costs.push_back(r + cost_unmeasured);
        }
        keep_alternatives(frame, candidates, ranked, costs);
    }
    record(choices[chosen], base_, decided, unit_start);
    mended_[frame.offset] = std::move(candidates[chosen]);
}

// Where the next frame came up short too, the bits of its granules may lie
// in this frame's bytes, and it cannot be decoded until it is mended: each
// of this frame's tied candidates is judged with each of the next frame's
// in place. A candidate that none of them fits with is dropped (unless none
// is left); the others are ranked by the spectral distance of the best pair
// they make. `cost_of_one`: what judging one pair costs, in bytes judged.
// False where the next frame is whole, not adjoining, or the work is not
// affordable: the caller ranks the candidates alone.
bool StreamPlanner::judge_with_next_frame(std::size_t i, std::vector<FrameView>& views, std::size_t index,
                                          std::uint64_t cost_of_one,
                                          const std::vector<std::vector<unsigned char>>& candidates,
                                          std::vector<std::size_t>& tied, std::vector<double>& distances)
{
    if (index + 1 >= views.size() || i + 1 >= frames_.size() || !adjoins(i))
        return false;
    const ChainFrame& next = frames_[i + 1];
    if (next.short_by == 0 || next.header.layer != 3 || mended_.contains(next.offset))
        return false;
    const std::size_t from = next.offset - base_;
    const std::size_t end = from + next.held();
    const std::vector<std::size_t> lfs = lf_positions(bytes_, from + 4, end);
    const std::size_t ways = ways_to_choose(lfs.size(), next.short_by);
    if (ways == 0 || !afford(frames_[i].offset, tied.size() * ways * cost_of_one))
        return false;
    std::vector<std::vector<unsigned char>> next_candidates;
    for (const Choice& choice : choices_of(lfs, next.short_by))
        next_candidates.push_back(with_crs(bytes_, from, end, choice));

    std::vector<std::size_t> with_a_fit;
    for (const std::size_t c : tied) {
        views[index] = {.bytes = candidates[c], .header = frames_[i].header, .whole = true};
        bool fits = false;
        double nearest = -1;
        for (const std::vector<unsigned char>& pairing : next_candidates) {
            views[index + 1] = {.bytes = pairing, .header = next.header, .whole = true};
            if (judge_frame(views, index, habits_, nullptr, &granule_memo_) != CandidateFit::fits ||
                judge_frame(views, index + 1, habits_, nullptr, &granule_memo_) == CandidateFit::fails)
                continue;
            fits = true;
            const double distance = spectral_distance(views, index, &granule_memo_);
            if (distance >= 0 && (nearest < 0 || distance < nearest))
                nearest = distance;
        }
        distances[c] = nearest;
        if (fits)
            with_a_fit.push_back(c);
    }
    views[index + 1] = view(i + 1);
    if (!with_a_fit.empty())
        tied = std::move(with_a_fit);
    return true;
}

// Keeps a guessed frame's candidates after the chosen one (ranked[0]) for
// the music CRC's search, with what choosing each instead costs it
// (costs[r - 1] for ranked[r]): a few, for the first few such frames.
void StreamPlanner::keep_alternatives(const ChainFrame& frame, std::vector<std::vector<unsigned char>>& candidates,
                                      const std::vector<std::size_t>& ranked, const std::vector<std::size_t>& costs)
{
    if (plan_.guessed_frames.size() >= max_guessed_frames_kept || ranked.size() < 2)
        return;
    GuessedFrame guessed{.output_offset = frame.offset + plan_.crs_put_back,
                         .chosen = candidates[ranked.front()]};
    for (std::size_t r = 1; r < ranked.size() && r <= max_alternatives_kept; ++r) {
        guessed.alternatives.push_back(candidates[ranked[r]]);
        guessed.costs.push_back(costs[r - 1]);
    }
    plan_.guessed_frames.push_back(std::move(guessed));
}

void StreamPlanner::mend_tag(const FrameChain& tag)
{
    if (tag.tag_short_by > max_tag_crs) {
        plan_.spots_not_restored += tag.tag_short_by;
        return;
    }
    for (const TagDamage& damage : locate_tag_damage(bytes_, tag.tag_length, tag.tag_short_by)) {
        const TagFix fix = mend_tag_stretch(bytes_, damage, &picture_work_left_);
        if (fix.before.empty()) {
            plan_.spots_not_restored += damage.lost;
        } else {
            record_tag(fix.before, 0, fix.decided, damage.from + plan_.crs_put_back);
        }
    }
}

// A tag too large to hold: once the stretch reaches past its declared end,
// where its audio starts shows what it lost; those CRs are not put back.
namespace {

// Tags between frames are mended only up to this size: until the frame
// after one is planned, the stream from the tag on is held.
constexpr std::size_t max_tag_between = 1024 * 1024;
// Nor where the frame after them is further than this from the frame
// before (a song's tag, then the next song's own): a stream that goes on
// with no frame after a tag is not held whole.
constexpr std::size_t max_tags_between = 2 * max_tag_between;

}  // namespace

std::optional<std::size_t> StreamPlanner::tag_waiting(std::size_t end) const
{
    if (!planned_end_ || *planned_end_ < base_ || *planned_end_ + 10 > end)
        return std::nullopt;
    // Past this, any frame close enough to show the tags' loss is planned.
    if (end - *planned_end_ > max_tags_between + walk_lookahead + look_back)
        return std::nullopt;
    const std::size_t declared = id3v2_length(local(*planned_end_, 10));
    if (declared == 0 || declared > max_tag_between)
        return std::nullopt;
    return planned_end_;
}

// How many bytes before its declared end a tag in `tag` (from its start
// to the frame after the tags) gives way to the next tag: 0 where the
// next one starts right there or the frame shows the last tag's loss;
// none where no tag header is found behind.
namespace {

std::optional<std::size_t> tag_short_by(std::span<const unsigned char> tag, std::size_t declared)
{
    if (declared > tag.size())
        return declared - tag.size();
    if (declared == tag.size())
        return 0;
    return next_tag_behind(tag, declared, max_tag_crs);
}

}  // namespace

void StreamPlanner::mend_tags_between(std::size_t from, std::size_t to)
{
    if (from < base_ || to - from > max_tags_between)
        return;
    // Each tag's declared end, less what it lost, is where the next tag (or
    // the frame at `to`) begins.
    for (std::size_t at = from; at + 10 <= to;) {
        const auto tag = local(at, to - at);
        const std::size_t declared = id3v2_length(tag.subspan(0, 10));
        if (declared == 0 || declared > max_tag_between)
            return;
        const auto short_by = tag_short_by(tag, declared);
        if (!short_by || *short_by > max_tag_crs)
            return;  // what it lost is counted as not restored
        if (*short_by > 0) {
            for (const TagDamage& damage : locate_tag_damage(tag, declared, *short_by)) {
                const TagFix fix = mend_tag_stretch(tag, damage, &picture_work_left_);
                if (fix.before.empty())
                    continue;
                record_tag(fix.before, at, fix.decided, damage.from + plan_.crs_put_back);
            }
        }
        at += declared - *short_by;
    }
}

// False until then (the walk waits).
bool StreamPlanner::measure_large_tag(std::span<const unsigned char> bytes, std::size_t base, bool at_end)
{
    const std::size_t from = point_.at;  // the declared end less the most it is looked behind
    if (!at_end && base + bytes.size() < large_tag_ + walk_lookahead)
        return false;
    if (base <= from && from <= base + bytes.size()) {
        const auto view = bytes.subspan(from - base);
        const std::size_t back = large_tag_ - from;
        const std::size_t lost = audio_start_behind(view, back, back, at_end).value_or(0);
        plan_.spots_not_restored += lost;
        point_.at = large_tag_ - lost;
        point_at_start_ = large_tag_;
    } else {
        point_.at = large_tag_;  // the stream ended inside the tag
    }
    large_tag_ = 0;
    return true;
}

// The tags after the last frame: an APEv2 or Lyrics3v2 tag, an ID3v1
// tag, any of which may have come up short.
void StreamPlanner::mend_end_tags(std::size_t at, std::size_t last_frame_end)
{
    if (at < base_ || end_tags_mended_)
        return;
    end_tags_mended_ = true;
    const std::size_t id3v1 = id3v1_start(bytes_);
    std::size_t unplaced = 0;
    std::vector<TagDamage> ape = locate_ape_damage(bytes_, at - base_, id3v1, unplaced);
    if (ape.empty() && base_ <= last_frame_end && last_frame_end < at) {
        std::size_t unplaced_there = 0;
        std::vector<TagDamage> there = locate_ape_damage(bytes_, last_frame_end - base_, id3v1, unplaced_there);
        if (!there.empty() || (unplaced > 0 && unplaced_there == 0)) {
            ape = std::move(there);
            unplaced = unplaced_there;
        }
    }
    for (const TagDamage& damage : ape)
        mend_end_tag(damage);
    plan_.spots_not_restored += unplaced;
    for (const TagDamage& damage : locate_lyrics3_damage(bytes_, at - base_, id3v1, unplaced))
        mend_end_tag(damage);
    plan_.spots_not_restored += unplaced;
    // An ID3v1 tag starts after the audio: "TAG" inside the last frame is audio.
    const bool id3v1_after_audio = id3v1 < bytes_.size() && id3v1 >= at - base_;
    if (const std::size_t short_by = id3v1_after_audio ? id3v1_short_by(bytes_, id3v1) : 0; short_by > 0)
        mend_end_tag({.from = id3v1 + 3, .to = bytes_.size(), .lost = short_by, .id = "ID3v1", .plain = true, .sure = true});
}

void StreamPlanner::mend_end_tag(const TagDamage& damage)
{
    const TagFix fix = mend_tag_stretch(bytes_, damage, &picture_work_left_);
    if (fix.before.empty()) {
        plan_.spots_not_restored += damage.lost;
        return;
    }
    record_tag(fix.before, base_, fix.decided, damage.from + plan_.crs_put_back);
}

bool StreamPlanner::afford(std::size_t position, std::uint64_t cost)
{
    const std::uint64_t earned = judging_allowance + credit_per_stream_byte * position;
    if (judged_ + cost > earned)
        return false;
    judged_ += cost;
    return true;
}

void StreamPlanner::record_undecided(const Choice& choice, std::size_t base)
{
    for (const std::size_t lf : choice)
        plan_.restore_before.push_back(base + lf);
    plan_.crs_put_back += choice.size();
    ++plan_.frames_not_judged;
    plan_.spots_not_judged += choice.size();
}

// unit_start: where the frame (or the part of a tag) starts in the output,
// less base.
void StreamPlanner::record(const Choice& choice, std::size_t base, bool decided, std::size_t unit_start, bool in_tag)
{
    for (const std::size_t lf : choice)
        plan_.restore_before.push_back(base + lf);
    plan_.crs_put_back += choice.size();
    ++plan_.frames_made_whole;
    (decided ? plan_.spots_decided : plan_.spots_guessed) += choice.size();
    if (decided)
        return;
    ++plan_.frames_guessed;
    if (plan_.guessed_at.size() < guessed_offsets_kept)
        plan_.guessed_at.push_back(base + unit_start);
    if (in_tag)
        plan_.tag_spots_guessed += choice.size();
}

void StreamPlanner::forget_written(std::size_t count)
{
    plan_.restore_before.erase(plan_.restore_before.begin(),
                               plan_.restore_before.begin() + static_cast<std::ptrdiff_t>(count));
}

GuidedPlan plan_guided_repair(std::span<const unsigned char> repaired, std::int64_t stream_size)
{
    StreamPlanner planner(stream_size >= 0 ? stream_size : static_cast<std::int64_t>(repaired.size()));
    planner.plan_stretch(repaired, 0, true);
    return planner.plan();
}

std::vector<unsigned char> apply_plan(std::span<const unsigned char> repaired, const GuidedPlan& plan)
{
    return with_crs(repaired, 0, repaired.size(), plan.restore_before);
}

}  // namespace kelbrin::guided
