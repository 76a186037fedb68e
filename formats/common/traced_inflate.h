#pragma once
// Raw deflate data inflated by our own decoder, which says where each byte
// it made came from: zlib makes the same bytes but does not tell which
// were literals and which were copied, and from how far back. The deflate
// search needs that to tell what a different window before a block would
// have changed after it: every byte made is a literal or a copy, so the
// output's difference is a linear function of the window's.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kelbrin::formats {

// A place between two blocks, as zlib's inflate reports it: the next byte
// of the data it takes, the bits of the last byte taken it has not used
// (and that byte), and what was made before it.
struct TracedBlockEnd {
    std::size_t pos = 0;
    unsigned unused_bits = 0;
    unsigned char last_byte = 0;
    std::size_t produced = 0;  // bytes of `output` before it
};

struct TracedInflate {
    std::vector<unsigned char> window;  // the bytes before the first block (up to 32 KiB)
    std::vector<unsigned char> output;
    // For each byte of `output`: 0 for a literal, else how far back it was copied from.
    std::vector<std::uint16_t> distance;
    std::vector<TracedBlockEnd> block_ends;  // after each block but the last
};

// Inflates `data` from a block's start: the `unused_bits` high bits of
// `last_byte`, then data[pos...], with `window` the bytes made before; to
// the final block's end, which must be the data's end. Nothing where the
// data does not inflate so, would make more than `max_output` bytes, or
// the budget (a unit per byte taken and per 16 made) runs out.
std::optional<TracedInflate> traced_inflate(std::span<const unsigned char> data, std::size_t pos,
                                            unsigned unused_bits, unsigned char last_byte,
                                            std::span<const unsigned char> window, std::size_t max_output,
                                            std::uint64_t& budget);

}  // namespace kelbrin::formats
