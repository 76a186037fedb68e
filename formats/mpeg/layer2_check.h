#pragma once
// Layer II frames: the bit allocation, scalefactors and sample codes a
// frame's header and allocation imply, and what in them the format does not
// allow. Enough to tell whether a frame's bytes are laid out as they say (no
// dequantizing, no audio).

#include "formats/mpeg/frame_header.h"

#include <cstddef>
#include <cstdint>

namespace kelbrin::layer2 {

// What in a Layer II frame breaks a rule (bits of FrameCheck::faults).
enum Fault : int {
    too_long = 1,            // allocation, scalefactors and samples need more bits than the frame holds
    group_out_of_range = 2,  // a code of three grouped samples at or above steps cubed
    all_ones_code = 4,       // a sample code of all ones
    scalefactor_63 = 8,      // scalefactor index 63 (which some encoders write all the same)
    crc_mismatch = 16,       // a protected frame's CRC-16 does not match
};
inline constexpr int fault_kinds = 5;

struct FrameCheck {
    int faults = 0;
    std::size_t audio_bits = 0;  // header to last sample code; ancillary data follows
    // How unlikely the samples are as sound: the samples each scalefactor
    // scales taken as a normal spread around zero as wide as they show (its
    // negative log-likelihood), less what predicting each sample of the
    // lowest subbands from the one before saves. Sound keeps most samples of
    // a scalefactor small and changes slowly there, bits read out of place
    // are spread evenly; it ranks, never judges.
    double sample_cost = 0;
    // Scalefactors (below the joint stereo bound) none of whose samples
    // comes near the full scale it gives: an encoder picks the smallest that
    // holds its samples' peak, so the peak lies within a step (2^(1/3)) of
    // it. A sample read out of place can take that peak's code away.
    int unheld_peaks = 0;
};

// The subbands a frame codes and how many bits each subband's allocation
// takes: chosen by version, bitrate per channel and sample rate.
struct AllocationTable {
    int subbands = 0;
    const unsigned char* allocation_bits = nullptr;  // per subband
    // levels[subband][index]: quantizer steps for each allocation index; 0 for none
    const std::uint16_t* const* levels = nullptr;
};
AllocationTable allocation_table(const FrameHeader& header);

// How far check_frame reads: up to the samples (a quick look at the
// scalefactors), through the samples for their faults, or also weighing
// them (sample_cost and unheld_peaks, which cost more than reading them).
enum class Depth { scalefactors, samples, spread };

// Checks the Layer II frame at `frame`, `size` bytes (its header's length).
FrameCheck check_frame(const unsigned char* frame, std::size_t size, const FrameHeader& header,
                       Depth depth = Depth::spread);

}  // namespace kelbrin::layer2
