/*
 * Lays the main data of a stretch of frames end to end, then checks whether the granules lie and
 * end where the side information says, and how smoothly their spectra run. Tallying the granules
 * of intact frames comes first: the totals turn into habits, which then decide how tolerant the
 * judging of a candidate is. Judging and the spectral measure each rebuild the joined data from
 * the frames they are given, so they share nothing between calls except an optional memo. That
 * memo keeps recent granule checks, so candidates with the same bits need not be decoded again.
 */
#include "guided/layer3_choice.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <bit>
#include <optional>

namespace kelbrin::guided {

namespace {

using layer3::GranuleCheck;
using layer3::GranuleEnd;
using layer3::SideInfo;

// The main data of a stretch of frames laid end to end, as the decoder's
// bit reservoir sees it.
struct Reservoir {
    // Main data only: headers and side information are left out, so a byte index here is not an
    // offset in the stream.
    std::vector<unsigned char> bytes;
    std::vector<std::optional<SideInfo>> side;
    std::vector<long long> area_start;  // where each frame's own main data starts
    std::vector<long long> area_end;

    // Every frame adds one entry to side, area_start and area_end, even when it has no side
    // information, so all three share the index of frames. Such a frame adds no bytes and its area
    // is empty.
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

// With strict habits only an exact end passes. Otherwise stuffing passes too, and so does a count1
// overrun up to the largest tallied: with 3 allowed, an overrun of 3 bits passes and one of 4 does
// not.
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

// Checks frames[i]'s granules in order, each given to `visit`, until it
// returns false; through `memo` where given.
template <typename Visit>
void for_each_granule(const Reservoir& reservoir, std::size_t i, Visit visit, GranuleMemo* memo = nullptr)
{
    // The caller must have made sure that side[i] is present and begin(i) is not negative: the
    // optional is read unchecked, and a negative start would become a huge unsigned position.
    const SideInfo& side = *reservoir.side[i];
    auto position = static_cast<std::uint64_t>(reservoir.begin(i)) * 8;
    for (int gr = 0; gr < side.granules; ++gr) {
        for (int ch = 0; ch < side.channels; ++ch) {
            const unsigned char* data = reservoir.bytes.data();
            const std::size_t size = reservoir.bytes.size();
            if (!visit(memo ? memo->check(data, size, position, side, gr, ch)
                            : layer3::check_granule(data, size, position, side, gr, ch)))
                return;
            // Moves on by the declared length, not by where decoding stopped, so an overrun in one
            // granule does not shift the start of the next.
            position += static_cast<std::uint64_t>(side.granule[gr][ch].part2_3_length);
        }
    }
}

}  // namespace

// Looks for a kept check whose inputs all agree, and decodes only when there is none. The position
// itself is not compared, only the bit offset within the first byte, so the same bits found
// elsewhere in another reservoir still match.
GranuleCheck GranuleMemo::check(const unsigned char* data, std::size_t size, std::uint64_t start, const SideInfo& side,
                                int granule, int channel, std::uint16_t* magnitudes)
{
    const layer3::GranuleInfo& info = side.granule[granule][channel];
    const int part2 = layer3::scalefactor_bits(side, granule, channel);
    // The bits a check can read: its own, a last code running past them,
    // and those a code is looked up by.
    constexpr std::uint64_t bits_read_past_end = 128;
    const std::uint64_t first_byte = start / 8;
    // For start 100 and length 50 this gives (100 + 50 + 128) / 8 + 1 = 35, so bytes 12 to 34 are
    // compared, from bit 4 of byte 12. The end is clipped to the data, and a start past it gives
    // an empty span.
    const std::uint64_t end_byte =
        std::min<std::uint64_t>(size, (start + static_cast<std::uint64_t>(std::max(info.part2_3_length, 0)) +
                                       bits_read_past_end) / 8 + 1);
    const std::span<const unsigned char> bytes =
        first_byte < end_byte ? std::span(data + first_byte, end_byte - first_byte) : std::span<const unsigned char>();
    const std::uint64_t bit_in_first_byte = start - first_byte * 8;
    for (const Kept& kept : kept_) {
        // An entry kept without magnitudes cannot answer a call that wants them, but one that has
        // them serves both kinds of call.
        if (kept.info == info && kept.sample_rate == side.sample_rate && kept.part2 == part2 &&
            kept.bit_in_first_byte == bit_in_first_byte && (!magnitudes || !kept.magnitudes.empty()) &&
            std::ranges::equal(kept.bytes, bytes)) {
            if (magnitudes)
                std::ranges::copy(kept.magnitudes, magnitudes);
            return kept.check;
        }
    }
    Kept fresh{.info = info,
               .sample_rate = side.sample_rate,
               .part2 = part2,
               .bit_in_first_byte = bit_in_first_byte,
               .bytes = {bytes.begin(), bytes.end()},
               .check = {},
               .magnitudes = {}};
    if (magnitudes)
        fresh.magnitudes.assign(576, 0);
    fresh.check = layer3::check_granule(data, size, start, side, granule, channel,
                                        magnitudes ? fresh.magnitudes.data() : nullptr);
    if (magnitudes)
        std::ranges::copy(fresh.magnitudes, magnitudes);
    // Copied out first, because fresh is moved into the store below.
    const GranuleCheck check = fresh.check;
    if (kept_.size() < capacity) {
        kept_.push_back(std::move(fresh));
    } else {
        // Once full, the store is a ring: slot 0 is replaced first, then 1, and after slot 31 it
        // wraps to 0.
        kept_[oldest_] = std::move(fresh);
        oldest_ = (oldest_ + 1) % capacity;
    }
    return check;
}

EndingHabits EndingTally::habits() const
{
    // Too few granules to learn from: assume the common encoders' exact ends
    // and trust no habit.
    if (granules < 32)
        return {};
    EndingHabits habits;
    // Strict holds while at least 999 in 1000 granules end exactly: of 1000, 999 exact stays
    // strict and 998 does not. The trusted bits are added afterwards, since this assignment resets
    // them.
    if (exact * 1000 < granules * 999)
        habits = {.strict = false, .count1_overrun_allowed = largest_count1_overrun};
    // A habit is trusted where at most 1 granule in 200 breaks it.
    for (int habit = 0; habit < layer3::encoder_habit_count; ++habit)
        if (unusual[habit] * 200 <= granules)
            habits.trusted |= 1 << habit;
    return habits;
}

// Adds nothing when the side information is missing or not allowed, or when the main data starts
// before the stretch.
void tally_endings(std::span<const FrameView> frames, std::size_t index, EndingTally& tally)
{
    const Reservoir reservoir(frames);
    if (!reservoir.side[index] || !layer3::side_info_allowed(*reservoir.side[index]) || reservoir.begin(index) < 0)
        return;
    // The visitor returns true whatever it finds, so a faulty granule does not keep the later ones
    // from being counted.
    for_each_granule(reservoir, index, [&](const GranuleCheck& check) {
        ++tally.granules;
        for (int habit = 0; habit < layer3::encoder_habit_count; ++habit)
            if (check.unusual & (1 << habit))
                ++tally.unusual[habit];
        if (check.end == GranuleEnd::exact)
            ++tally.exact;
        else if (check.end == GranuleEnd::count1_overrun)
            tally.largest_count1_overrun = std::max(tally.largest_count1_overrun, check.bits);
        else if (check.end != GranuleEnd::stuffed)
            tally.any_other_fault = true;
        return true;
    });
}

// The side information and the CRC are tested before the reach of the main data, so a candidate
// that breaks either fails even where its granules cannot be seen. Counts are added to `unusual`
// without clearing it, so the caller sets its starting value.
CandidateFit judge_frame(std::span<const FrameView> frames, std::size_t target, const EndingHabits& habits,
                         int* unusual, GranuleMemo* memo)
{
    const FrameView& frame = frames[target];
    if (frame.header.layer != 3)
        return CandidateFit::unknown;
    const Reservoir reservoir(frames);
    const auto& side = reservoir.side[target];
    if (!side || !layer3::side_info_allowed(*side))
        return CandidateFit::fails;
    if (!layer3::crc_matches(frame.bytes.data(), frame.bytes.size(), frame.header))
        return CandidateFit::fails;
    if (reservoir.begin(target) < 0)
        return CandidateFit::unknown;  // its main data starts before what we can see

    // Must hold before in_place or for_each_granule is called for a frame other than the target,
    // as both read its side information unchecked.
    const auto usable = [&](std::size_t i) {
        return frames[i].whole && reservoir.side[i] && layer3::side_info_allowed(*reservoir.side[i]) &&
               reservoir.begin(i) >= 0;
    };
    // Each frame's main data lies between its start and the next frame's start,
    // and within its own frame.
    const auto in_place = [&](std::size_t i) {
        // With an area ending at byte 1000 and a next frame reaching back 200 bytes from there,
        // the limit is 800. The granules may then end at bit 6400 at the latest; ending earlier is
        // fine.
        long long limit = reservoir.area_end[i];
        if (i + 1 < frames.size() && reservoir.side[i + 1] && frames[i + 1].whole && reservoir.begin(i + 1) >= 0)
            limit = std::min(limit, reservoir.begin(i + 1));
        return reservoir.begin(i) * 8 + reservoir.side[i]->total_bits() <= limit * 8;
    };
    // The target's main data start is the limit for the frame before it, so a candidate that
    // points too far back shows up as an overlap here.
    if (target > 0 && usable(target - 1) && !in_place(target - 1))
        return CandidateFit::fails;
    for (std::size_t i = target; i < frames.size(); ++i) {
        if (i > target && reservoir.side[i] && reservoir.begin(i) >= reservoir.area_end[target])
            break;  // this frame and the later ones have no bits in the target
        // An unusable later frame is passed over rather than ending the loop, since a frame after
        // it may still have bits in the target.
        if (i != target && !usable(i))
            continue;
        if (!in_place(i))
            return CandidateFit::fails;
        // A frame that fails is not looked at further: the habits it
        // breaks count only among the candidates that fit.
        bool fits = true;
        for_each_granule(
            reservoir, i,
            [&](const GranuleCheck& check) {
                fits = acceptable(check, habits);
                // Adds one for each trusted habit the granule breaks, so a granule breaking two
                // adds 2; untrusted habits are masked out.
                if (unusual)
                    *unusual += std::popcount(static_cast<unsigned>(check.unusual & habits.trusted));
                return fits;
            },
            memo);
        if (!fits)
            return CandidateFit::fails;
    }
    return CandidateFit::fits;
}

// Decodes the affected frames plus, where usable, one frame on either side, then sums differences
// over pairs with the same block type. An unusable target leaves no pair to compare, and the
// result is -1.
double spectral_distance(std::span<const FrameView> frames, std::size_t target, GranuleMemo* memo)
{
    if (frames[target].header.layer != 3)
        return -1;
    const Reservoir reservoir(frames);
    // The granules in time order, each with its spectrum per channel.
    struct Granule {
        std::size_t frame;
        int block;  // 0 long, else the block type of a switched window
        std::array<std::uint16_t, 576> lines;
    };
    // Indexed by channel; the second list stays empty when the frames are mono.
    std::vector<Granule> granules[2];
    const auto usable = [&](std::size_t i) {
        return frames[i].whole && reservoir.side[i] && layer3::side_info_allowed(*reservoir.side[i]) &&
               reservoir.begin(i) >= 0;
    };
    // The target's granules and those of the later frames whose main data
    // starts inside the target's frame: a CR put in the wrong place moves
    // their bits too.
    std::size_t last_affected = target;
    while (last_affected + 1 < frames.size() && usable(last_affected + 1) &&
           reservoir.begin(last_affected + 1) < reservoir.area_end[target])
        ++last_affected;
    const auto affected = [&](std::size_t i) { return i >= target && i <= last_affected; };
    const std::size_t first = target > 0 && usable(target - 1) ? target - 1 : target;
    for (std::size_t i = first; i < frames.size() && i <= last_affected + 1; ++i) {
        // Stops instead of skipping, so that neighbours in each list are also neighbours in time.
        if (!usable(i))
            break;
        const SideInfo& side = *reservoir.side[i];
        auto position = static_cast<std::uint64_t>(reservoir.begin(i)) * 8;
        for (int gr = 0; gr < side.granules; ++gr) {
            for (int ch = 0; ch < side.channels; ++ch) {
                Granule granule{.frame = i, .block = side.granule[gr][ch].window_switching ? side.granule[gr][ch].block_type : 0,
                                .lines = {}};
                if (memo)
                    memo->check(reservoir.bytes.data(), reservoir.bytes.size(), position, side, gr, ch,
                                granule.lines.data());
                else
                    layer3::check_granule(reservoir.bytes.data(), reservoir.bytes.size(), position, side, gr, ch,
                                          granule.lines.data());
                granules[ch].push_back(granule);
                position += static_cast<std::uint64_t>(side.granule[gr][ch].part2_3_length);
            }
        }
    }
    // log1p maps 0 to 0 and makes a step count less the larger the values: 0 against 1 differs by
    // about 0.69, 100 against 101 by about 0.01. Values from 64 up are computed when needed.
    static const std::array<float, 64> log_of = [] {
        std::array<float, 64> table{};
        for (std::size_t v = 0; v < table.size(); ++v)
            table[v] = std::log1p(static_cast<float>(v));
        return table;
    }();
    const auto log_magnitude = [&](std::uint16_t v) { return v < log_of.size() ? log_of[v] : std::log1p(float(v)); };
    double distance = 0;
    bool compared = false;
    for (const auto& channel : granules) {
        // Written as g + 1 < size so that an empty list does not wrap the unsigned size below
        // zero.
        for (std::size_t g = 0; g + 1 < channel.size(); ++g) {
            const Granule& a = channel[g];
            const Granule& b = channel[g + 1];
            // A pair with no affected granule says nothing about the target. Lines of different
            // block types do not stand for the same frequencies, so those pairs are left out too.
            if ((!affected(a.frame) && !affected(b.frame)) || a.block != b.block)
                continue;
            for (std::size_t line = 0; line < 576; ++line)
                distance += std::fabs(log_magnitude(a.lines[line]) - log_magnitude(b.lines[line]));
            compared = true;
        }
    }
    // And each granule of the target against the other channel's.
    if (!granules[1].empty()) {
        for (std::size_t g = 0; g < granules[0].size() && g < granules[1].size(); ++g) {
            const Granule& a = granules[0][g];
            const Granule& b = granules[1][g];
            if (!affected(a.frame) || a.block != b.block)
                continue;
            for (std::size_t line = 0; line < 576; ++line)
                distance += std::fabs(log_magnitude(a.lines[line]) - log_magnitude(b.lines[line]));
            compared = true;
        }
    }
    // The flag tells a true distance of 0, from identical spectra, apart from having had no pair
    // at all.
    return compared ? distance : -1;
}

}  // namespace kelbrin::guided
