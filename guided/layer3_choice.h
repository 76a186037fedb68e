#pragma once
// Judges a Layer III frame as a candidate repair would make it, together
// with its neighbours in the bit reservoir: do their granules lie where
// their side information says?

#include "formats/mpeg/layer3_check.h"
#include "formats/mpeg/frame_header.h"

#include <cstddef>
#include <span>
#include <vector>

namespace kelbrin::guided {

// One frame of a stretch of the stream, as it stands or as a candidate
// would make it.
struct FrameView {
    std::span<const unsigned char> bytes;
    FrameHeader header;
    bool whole = true;  // false for a frame still short: its bits are not to be judged
};

// What the file's intact granules showed about how its encoder ends them.
struct EndingHabits {
    bool strict = true;            // every granule ends exactly at its length
    int count1_overrun_allowed = 0;  // else: bits a last quad may run past it
    int trusted = 0;               // the layer3::EncoderHabits its granules keep (nearly) always
};

// Tallies how the granules of an intact frame ended.
struct EndingTally {
    std::uint64_t granules = 0;
    std::uint64_t exact = 0;
    int largest_count1_overrun = 0;
    bool any_other_fault = false;
    std::uint64_t unusual[layer3::encoder_habit_count] = {};  // granules not keeping each habit

    EndingHabits habits() const;
};

// Adds the granules of frames[index] (its main data found through the frames
// before it) to the tally.
void tally_endings(std::span<const FrameView> frames, std::size_t index, EndingTally& tally);

// Granule checks kept for the candidates of a frame: most of them share
// the bits of the granules before their first CR, which need not be
// decoded again. A check is taken again only for the same side
// information and the same bytes, read from the same bit.
class GranuleMemo {
public:
    // As layer3::check_granule, `magnitudes` (if given) as from an array
    // of zeros.
    layer3::GranuleCheck check(const unsigned char* data, std::size_t size, std::uint64_t start,
                               const layer3::SideInfo& side, int granule, int channel,
                               std::uint16_t* magnitudes = nullptr);

private:
    struct Kept {
        layer3::GranuleInfo info;
        int sample_rate = 0;
        int part2 = 0;
        std::uint64_t bit_in_first_byte = 0;  // where the check starts
        std::vector<unsigned char> bytes;
        layer3::GranuleCheck check;
        std::vector<std::uint16_t> magnitudes;  // 576, where they were asked for
    };
    // A few frames' granules: those of one frame's candidates come together.
    static constexpr std::size_t capacity = 32;
    std::vector<Kept> kept_;
    std::size_t oldest_ = 0;
};

// How a candidate repair of a frame fares against the bitstream: it fits,
// it breaks a rule, or too little of the frame can be seen to tell.
enum class CandidateFit { fits, fails, unknown };

// Whether frames[target] fits: its side information is allowed, its CRC
// matches, and it and every later frame whose main data starts inside it
// have granules that end as their lengths say and main data that neither
// overlaps the previous frame's nor runs past its own frame.
// unusual, if given: how many times the granules judged break a trusted
// habit (for a candidate that does not fail).
// memo, if given: checks of granules judged before, taken again where
// their bits are the same.
CandidateFit judge_frame(std::span<const FrameView> frames, std::size_t target, const EndingHabits& habits,
                         int* unusual = nullptr, GranuleMemo* memo = nullptr);

// How far the spectra of frames[target]'s granules, and of the later frames'
// whose main data starts inside it, lie from those of the granules before
// and after them in time (same channel and block type) and from the other
// channel's:
// the sum over lines of the differences of log magnitudes. Smaller is
// smoother; below 0 when nothing could be compared.
double spectral_distance(std::span<const FrameView> frames, std::size_t target, GranuleMemo* memo = nullptr);

}  // namespace kelbrin::guided
