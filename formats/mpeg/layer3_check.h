#pragma once
// Layer III side information and the Huffman-coded granules it describes:
// enough decoding to tell whether a frame's bits are laid out as its side
// information says (no dequantizing, no audio).

#include "formats/mpeg/frame_header.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace kelbrin::layer3 {

struct GranuleInfo {
    int part2_3_length = 0;  // bits of scalefactors and Huffman data
    int big_values = 0;
    int scalefac_compress = 0;
    bool window_switching = false;
    int block_type = 0;
    bool mixed_block = false;
    int table_select[3] = {};
    int region0_count = 0;
    int region1_count = 0;
    bool count1_table_b = false;

    bool operator==(const GranuleInfo&) const = default;
};

struct SideInfo {
    int main_data_begin = 0;  // bytes back into earlier frames
    int granules = 0;         // 2 in MPEG 1, 1 in MPEG 2 and 2.5
    int channels = 0;
    bool mpeg1 = false;
    bool intensity_stereo = false;
    int sample_rate = 0;
    int scfsi[2] = {};        // per channel, 4 bits
    GranuleInfo granule[2][2];  // [granule][channel]
    std::size_t main_data_offset = 0;  // in the frame: header, CRC, side information

    int total_bits() const;
};

// The side information of the Layer III frame at `frame` (its header and at
// least main_data_offset bytes must be readable: frame_length bytes are).
// Nothing when the frame is too short for it.
std::optional<SideInfo> parse_side_info(const unsigned char* frame, std::size_t frame_length,
                                        const FrameHeader& header);

// Values the format does not allow, whatever the rest of the stream: more
// than 288 big values, window switching with block type 0, a region coded
// with a table that does not exist.
bool side_info_allowed(const SideInfo& side);

// Whether a protected frame's CRC-16 matches (header bytes 2-3 and the side
// information); true for an unprotected frame.
bool crc_matches(const unsigned char* frame, std::size_t frame_length, const FrameHeader& header);
bool is_protected(const unsigned char* frame);

// How a granule's Huffman data ended, against its part2_3_length.
enum class GranuleEnd {
    exact,            // the last code word ends at the last bit
    stuffed,          // 576 values reached with bits left over
    count1_overrun,   // the last quad crosses the end
    big_values_overrun,
    scalefactors_overrun,  // part2 alone is longer than part2_3_length
};

// How encoders commonly code a granule; a granule that codes otherwise is
// allowed, just unusual. Bits of GranuleCheck::unusual.
enum EncoderHabit : int {
    smallest_table = 1,       // each region's table is the smallest of its kind that fits its largest value
    big_values_end_big = 2,   // the last four big values include one above 1
    last_quad_not_zero = 4,   // the last count1 quad holds a value
    cheaper_count1_table = 8, // the count1 table is the one that takes fewer bits
};
inline constexpr int encoder_habit_count = 4;

struct GranuleCheck {
    GranuleEnd end = GranuleEnd::exact;
    int bits = 0;  // left over when stuffed, past the end when a quad overran
    int unusual = 0;  // the EncoderHabits the granule does not follow (when it ends well)
};

// Decodes one granule of one channel whose bits start at bit `start` of
// `data` (`size` bytes; bits past it read as zero and are reported as an
// overrun by the caller's range check).
// magnitudes, if given: 576 values, set to the magnitude of each line's
// Huffman-decoded value (left as they are past the decoded lines).
GranuleCheck check_granule(const unsigned char* data, std::size_t size, std::uint64_t start, const SideInfo& side,
                           int granule, int channel, std::uint16_t* magnitudes = nullptr);

// Bits of scalefactors (part2) of a granule and channel.
int scalefactor_bits(const SideInfo& side, int granule, int channel);

}  // namespace kelbrin::layer3
