#include "guided_repair.h"

#include "frame_chain.h"
#include "id3v2_frames.h"
#include "layer3_choice.h"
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
// Intact frames sampled to learn how the encoder ends its granules.
constexpr std::size_t frames_to_calibrate = 200;

using Choice = std::vector<std::size_t>;

std::vector<std::size_t> lfs_in(std::span<const unsigned char> bytes, std::size_t from, std::size_t to)
{
    std::vector<std::size_t> found;
    for (std::size_t at = from; at < to; ++at)
        if (bytes[at] == LF)
            found.push_back(at);
    return found;
}

// Every way to pick `count` of the candidates, in order, up to max_choices.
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
            self(self, i + 1);
            picked.pop_back();
        }
    };
    if (count > 0 && candidates.size() >= count)
        pick(pick, 0);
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

class Planner {
public:
    Planner(std::span<const unsigned char> bytes, GuidedPlan& plan) : bytes_(bytes), plan_(plan) {}

    void run()
    {
        chain_ = walk_chain(bytes_);
        plan_.mpeg = !chain_.frames.empty();
        if (chain_.tag_short_by > 0)
            mend_tag();
        const bool any_short = std::any_of(chain_.frames.begin(), chain_.frames.end(),
                                           [](const ChainFrame& frame) { return frame.short_by > 0; });
        if (!any_short)
            return;
        calibrate();
        for (std::size_t i = 0; i < chain_.frames.size(); ++i)
            if (chain_.frames[i].short_by > 0)
                mend_frame(i);
    }

private:
    FrameView view(std::size_t i) const
    {
        const ChainFrame& frame = chain_.frames[i];
        if (const auto found = mended_.find(i); found != mended_.end())
            return {.bytes = found->second, .header = frame.header, .whole = true};
        return {.bytes = bytes_.subspan(frame.offset, frame.held()), .header = frame.header, .whole = frame.short_by == 0};
    }

    bool adjoins(std::size_t i) const  // frame i + 1 starts where frame i ends
    {
        const ChainFrame& frame = chain_.frames[i];
        return frame.offset + frame.held() == chain_.frames[i + 1].offset;
    }

    // The frames around frame i that its bit reservoir may involve; the
    // index of frame i among them.
    std::pair<std::vector<FrameView>, std::size_t> window(std::size_t i) const
    {
        std::size_t first = i;
        for (std::size_t reach = 0; first > 0 && reach < reservoir_reach && adjoins(first - 1); --first)
            reach += chain_.frames[first - 1].held();
        std::size_t last = i;
        for (std::size_t reach = 0; last + 1 < chain_.frames.size() && reach < reservoir_reach && adjoins(last); ++last)
            reach += chain_.frames[last + 1].held();
        std::vector<FrameView> views;
        for (std::size_t j = first; j <= last; ++j)
            views.push_back(view(j));
        return {std::move(views), i - first};
    }

    void calibrate()
    {
        EndingTally tally;
        const std::size_t count = chain_.frames.size();
        const std::size_t step = std::max<std::size_t>(1, count / frames_to_calibrate);
        for (std::size_t i = step / 2; i < count; i += step) {
            if (chain_.frames[i].header.layer != 3)
                continue;
            auto [views, index] = window(i);
            if (std::all_of(views.begin(), views.end(), [](const FrameView& v) { return v.whole; }))
                tally_endings(views, index, tally);
        }
        habits_ = tally.habits();
    }

    void mend_frame(std::size_t i)
    {
        const ChainFrame& frame = chain_.frames[i];
        const std::size_t end = frame.offset + frame.held();
        const std::vector<Choice> choices = choices_of(lfs_in(bytes_, frame.offset + 4, end), frame.short_by);
        if (choices.empty())
            return;  // fewer LFs than lost CRs: not a frame this repair can mend

        auto [views, index] = window(i);
        std::vector<std::vector<unsigned char>> candidates;
        std::vector<std::size_t> fitting;
        std::vector<std::size_t> not_failing;
        for (std::size_t c = 0; c < choices.size(); ++c) {
            candidates.push_back(with_crs(bytes_, frame.offset, end, choices[c]));
            views[index] = {.bytes = candidates.back(), .header = frame.header, .whole = true};
            const Judgement judgement = judge_frame(views, index, habits_);
            if (judgement == Judgement::fits)
                fitting.push_back(c);
            if (judgement != Judgement::fails)
                not_failing.push_back(c);
        }
        std::size_t chosen = 0;
        bool decided = false;
        if (not_failing.size() == 1) {
            chosen = not_failing.front();
            decided = true;
        } else if (!fitting.empty()) {
            chosen = fitting.front();
        } else if (!not_failing.empty()) {
            chosen = not_failing.front();
        }
        record(choices[chosen], decided || choices.size() == 1);
        mended_[i] = std::move(candidates[chosen]);
    }

    void mend_tag()
    {
        for (const TagDamage& damage : locate_tag_damage(bytes_, chain_.tag_length, chain_.tag_short_by)) {
            const std::vector<Choice> choices = choices_of(lfs_in(bytes_, damage.from, damage.to), damage.lost);
            if (choices.empty())
                return;
            const std::size_t chosen = choose_in_tag(bytes_, choices);
            record(choices[chosen], choices.size() == 1 || chosen_by_signature(bytes_, choices[chosen]));
        }
    }

    void record(const Choice& choice, bool decided)
    {
        plan_.restore_before.insert(plan_.restore_before.end(), choice.begin(), choice.end());
        ++plan_.frames_made_whole;
        (decided ? plan_.spots_decided : plan_.spots_guessed) += choice.size();
    }

    std::span<const unsigned char> bytes_;
    GuidedPlan& plan_;
    FrameChain chain_;
    EndingHabits habits_;
    std::map<std::size_t, std::vector<unsigned char>> mended_;
};

}  // namespace

GuidedPlan plan_guided_repair(std::span<const unsigned char> repaired)
{
    GuidedPlan plan;
    Planner(repaired, plan).run();
    std::sort(plan.restore_before.begin(), plan.restore_before.end());
    return plan;
}

std::vector<unsigned char> apply_plan(std::span<const unsigned char> repaired, const GuidedPlan& plan)
{
    return with_crs(repaired, 0, repaired.size(), plan.restore_before);
}

}  // namespace kelbrin::guided
