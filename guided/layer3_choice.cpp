#include "layer3_choice.h"

#include <algorithm>
#include <optional>

namespace kelbrin::guided {

namespace {

using layer3::GranuleCheck;
using layer3::GranuleEnd;
using layer3::SideInfo;

// The main data of a stretch of frames laid end to end, as the decoder's
// bit reservoir sees it.
struct Reservoir {
    std::vector<unsigned char> bytes;
    std::vector<std::optional<SideInfo>> side;
    std::vector<long long> area_start;  // where each frame's own main data starts
    std::vector<long long> area_end;

    explicit Reservoir(std::span<const FrameView> frames)
    {
        for (const FrameView& frame : frames) {
            std::optional<SideInfo> info;
            if (frame.header.layer == 3 && frame.bytes.size() >= 4)
                info = layer3::parse_side_info(frame.bytes.data(), frame.bytes.size(), frame.header);
            area_start.push_back(static_cast<long long>(bytes.size()));
            if (info)
                bytes.insert(bytes.end(), frame.bytes.begin() + static_cast<std::ptrdiff_t>(info->main_data_offset),
                             frame.bytes.end());
            area_end.push_back(static_cast<long long>(bytes.size()));
            side.push_back(info);
        }
    }

    // Where frames[i]'s main data starts; below 0 when before the stretch.
    long long begin(std::size_t i) const { return area_start[i] - side[i]->main_data_begin; }
};

bool acceptable(const GranuleCheck& check, const EndingHabits& habits)
{
    if (check.end == GranuleEnd::exact)
        return true;
    if (habits.strict)
        return false;
    if (check.end == GranuleEnd::stuffed)
        return true;
    return check.end == GranuleEnd::count1_overrun && check.bits <= habits.count1_overrun_allowed;
}

template <typename Visit>
void for_each_granule(const Reservoir& reservoir, std::size_t i, Visit visit)
{
    const SideInfo& side = *reservoir.side[i];
    auto position = static_cast<std::uint64_t>(reservoir.begin(i)) * 8;
    for (int gr = 0; gr < side.granules; ++gr) {
        for (int ch = 0; ch < side.channels; ++ch) {
            visit(layer3::check_granule(reservoir.bytes.data(), reservoir.bytes.size(), position, side, gr, ch));
            position += static_cast<std::uint64_t>(side.granule[gr][ch].part2_3_length);
        }
    }
}

}  // namespace

EndingHabits EndingTally::habits() const
{
    // Too few granules to learn from: assume the common encoders' exact ends.
    if (granules < 32 || exact * 1000 >= granules * 999)
        return {};
    return {.strict = false, .count1_overrun_allowed = largest_count1_overrun};
}

void tally_endings(std::span<const FrameView> frames, std::size_t index, EndingTally& tally)
{
    const Reservoir reservoir(frames);
    if (!reservoir.side[index] || !layer3::side_info_allowed(*reservoir.side[index]) || reservoir.begin(index) < 0)
        return;
    for_each_granule(reservoir, index, [&](const GranuleCheck& check) {
        ++tally.granules;
        if (check.end == GranuleEnd::exact)
            ++tally.exact;
        else if (check.end == GranuleEnd::count1_overrun)
            tally.largest_count1_overrun = std::max(tally.largest_count1_overrun, check.bits);
        else if (check.end != GranuleEnd::stuffed)
            tally.any_other_fault = true;
    });
}

Judgement judge_frame(std::span<const FrameView> frames, std::size_t target, const EndingHabits& habits)
{
    const FrameView& frame = frames[target];
    if (frame.header.layer != 3)
        return Judgement::unknown;
    const Reservoir reservoir(frames);
    const auto& side = reservoir.side[target];
    if (!side || !layer3::side_info_allowed(*side))
        return Judgement::fails;
    if (!layer3::crc_matches(frame.bytes.data(), frame.bytes.size(), frame.header))
        return Judgement::fails;
    if (reservoir.begin(target) < 0)
        return Judgement::unknown;  // its main data starts before what we can see

    const auto usable = [&](std::size_t i) {
        return frames[i].whole && reservoir.side[i] && layer3::side_info_allowed(*reservoir.side[i]) &&
               reservoir.begin(i) >= 0;
    };
    // Each frame's main data lies between its start and the next frame's start,
    // and within its own frame.
    const auto in_place = [&](std::size_t i) {
        long long limit = reservoir.area_end[i];
        if (i + 1 < frames.size() && reservoir.side[i + 1] && frames[i + 1].whole && reservoir.begin(i + 1) >= 0)
            limit = std::min(limit, reservoir.begin(i + 1));
        return reservoir.begin(i) * 8 + reservoir.side[i]->total_bits() <= limit * 8;
    };
    if (target > 0 && usable(target - 1) && !in_place(target - 1))
        return Judgement::fails;
    for (std::size_t i = target; i < frames.size(); ++i) {
        if (i > target && reservoir.side[i] && reservoir.begin(i) >= reservoir.area_end[target])
            break;  // this frame and the later ones have no bits in the target
        if (i != target && !usable(i))
            continue;
        if (!in_place(i))
            return Judgement::fails;
        bool fits = true;
        for_each_granule(reservoir, i, [&](const GranuleCheck& check) { fits = fits && acceptable(check, habits); });
        if (!fits)
            return Judgement::fails;
    }
    return Judgement::fits;
}

}  // namespace kelbrin::guided
