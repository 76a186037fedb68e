#pragma once
// The fixed tables of MPEG audio Layer III that a bitstream check needs:
// Huffman codes and scalefactor band boundaries.

#include <cstdint>

namespace kelbrin::layer3 {

struct CodeWord {
    std::uint8_t length;  // bits
    std::uint16_t code;   // in the low `length` bits
};

// A big-values table: `size` x `size` value pairs, entry x * size + y, and
// the linbits added to a value of 15. `codes` is null for table 0 (all
// values zero, no bits) and for the tables that do not exist (4 and 14).
struct PairTable {
    int size = 0;
    int linbits = 0;
    const CodeWord* codes = nullptr;
};

// Table `index` (0..31) as table_select names it.
PairTable pair_table(int index);
bool pair_table_exists(int index);

// Count1 table A: 16 quads, entry v * 8 + w * 4 + x * 2 + y. (Table B
// is the 4-bit code 15 - entry.)
const CodeWord* quad_table_a();

// Long-block scalefactor band boundaries (23 entries, 0 to 576) and the
// first line of region 1 for short blocks, by sample rate in Hz; null for a
// rate MPEG audio does not have.
const std::uint16_t* long_band_starts(int sample_rate);
int short_block_region1_start(int sample_rate);

}  // namespace kelbrin::layer3
