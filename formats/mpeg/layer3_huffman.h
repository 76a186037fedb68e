#pragma once
// Reading a Layer III bitstream: a bit reader that takes a word at a time,
// and Huffman decoding by table lookup instead of a walk down a code tree
// bit by bit.

#include "formats/mpeg/layer3_tables.h"

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace kelbrin::layer3 {

// Reads bits most significant first; bits past the end read as zero (the
// position still moves on, so that the caller can see how far past the end
// a code took it). Holds the next bits in a 64-bit window, filled from the
// data 8 bytes at a time, so that taking bits is mostly a shift.
class BitReader {
public:
    BitReader(const unsigned char* data, std::size_t size, std::uint64_t position = 0)
        : data_(data), size_(size), position_(position)
    {
    }

    // The next 32 bits, the first in the top bit, without moving on.
    std::uint32_t peek32()
    {
        if (available_ < 32)
            fill();
        return static_cast<std::uint32_t>(window_ >> 32);
    }

    int bit() { return bits(1); }

    // The next `count` bits (0 to 24) as a number.
    int bits(int count)
    {
        if (count == 0)
            return 0;
        const auto value = static_cast<int>(peek32() >> (32 - count));
        skip(static_cast<std::uint64_t>(count));
        return value;
    }

    void skip(std::uint64_t count)
    {
        position_ += count;
        if (count < available_) {
            window_ <<= count;
            available_ -= count;
        } else {
            available_ = 0;  // filled again from the new position when next read
        }
    }

    std::uint64_t position() const { return position_; }

private:
    // The window from position_ on: the 8 bytes from the one it is in, less
    // the bits before it in that byte (at most 7), so 57 bits or more.
    void fill()
    {
        const std::uint64_t byte = position_ >> 3;
        std::uint64_t word = 0;
        if (byte < size_ && size_ - byte >= 8) {
            std::memcpy(&word, data_ + byte, 8);
            if constexpr (std::endian::native == std::endian::little)
                word = __builtin_bswap64(word);
        } else {
            for (std::uint64_t i = byte; i < byte + 8; ++i)
                word = (word << 8) | (i < size_ ? data_[i] : 0);
        }
        const std::uint64_t used = position_ & 7;
        window_ = word << used;
        available_ = 64 - used;
    }

    const unsigned char* data_;
    std::size_t size_;
    std::uint64_t position_;
    std::uint64_t window_ = 0;  // the next available_ bits, the first in the top bit
    std::uint64_t available_ = 0;
};

// A complete prefix code as lookup tables. The first table is indexed by
// the next root_bits bits of the stream; an entry either holds a code's
// entry number and length, or, where codes are longer than root_bits, says
// where a second table for the bits after them starts and how many of
// those bits it takes.
class HuffmanTable {
public:
    static constexpr int root_bits = 8;

    // row_size: for a table of value pairs (entry x * row_size + y), to
    // decode to x * 16 + y, which takes no division to split; 0 to decode
    // to the entry.
    HuffmanTable(const CodeWord* codes, int entries, int row_size = 0);

    // Decodes one code word at the reader's position and moves past it;
    // gives its entry number in `codes` (or its pair, as above).
    int decode(BitReader& reader) const
    {
        const std::uint32_t ahead = reader.peek32();
        Slot slot = slots_[ahead >> (32 - root_bits)];
        if (slot.next_bits != 0) {
            const std::uint32_t after = (ahead << root_bits) >> (32 - slot.next_bits);
            slot = slots_[slot.value + after];
        }
        reader.skip(slot.length);
        return slot.value;
    }

private:
    struct Slot {
        std::uint16_t value = 0;     // what the code decodes to; where next_bits is set, the second table's first slot
        std::uint8_t length = 0;     // bits of the whole code
        std::uint8_t next_bits = 0;  // bits the second table takes; 0 in a slot that holds a code
    };
    std::vector<Slot> slots_;
};

// The decoder of big-values table `index` (tables 16-23 and 24-31 share
// one), giving x * 16 + y for the pair (x, y); null for table 0 and for the
// tables that do not exist.
const HuffmanTable* pair_decoder(int index);

// The decoder of count1 table A.
const HuffmanTable& quad_decoder_a();

}  // namespace kelbrin::layer3
