// The kernels in plain C++: any CPU runs them, and every vector kernel must
// give their answers.
#include "kernels/instruction_sets.h"

#include "repair/line_bytes.h"

#include <bit>
#include <cstring>

namespace kelbrin {

namespace {

// High bit set in each byte of `word` that equals `byte`, and nowhere else.
std::uint64_t bytes_equal(std::uint64_t word, unsigned char byte)
{
    constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7FULL;
    const std::uint64_t x = word ^ (0x0101010101010101ULL * byte);
    return ~(((x & low7) + low7) | x | low7);
}

// The tests find_sync makes of a position: 0xFF, the sync bits, a version and
// a layer that exist, a bitrate index and a sample rate index that exist.
bool could_be_header(const unsigned char* p)
{
    return (p[1] & 0xE0) == 0xE0 && (p[1] & 0x18) != 0x08 && (p[1] & 0x06) != 0 && (p[2] & 0xF0) != 0xF0 &&
           (p[2] & 0x0C) != 0x0C;
}

}  // namespace

std::size_t drop_pairs_reference(unsigned char* data, std::size_t size)
{
    return portable::drop_pairs_from(data, 0, 0, size);
}

namespace portable {

// Eight bytes at a time, as the vector kernels do (see drop_pairs.h of
// repair/ for the rule): a word at `read` and the word one byte later give
// the pairs as high bits.
std::size_t drop_pairs(unsigned char* data, std::size_t size)
{
    std::size_t read = 0;
    std::size_t kept = 0;
    for (; read + 9 <= size; read += 8) {
        std::uint64_t here;
        std::uint64_t next;
        std::memcpy(&here, data + read, 8);
        std::memcpy(&next, data + read + 1, 8);
        const std::uint64_t pairs = bytes_equal(here, CR) & bytes_equal(next, LF);
        if (pairs == 0) {
            std::memcpy(data + kept, &here, 8);
            kept += 8;
            continue;
        }
        // The high bit of each byte's lane in `pairs` says whether to drop it.
        for (unsigned k = 0; k < 8; ++k) {
            const unsigned lane = std::endian::native == std::endian::little ? k : 7 - k;
            data[kept] = data[read + k];
            kept += 1 - ((pairs >> (8 * lane + 7)) & 1);
        }
    }
    return drop_pairs_from(data, read, kept, size);
}

ByteCounts count_bytes(const unsigned char* data, std::size_t size, unsigned char before_last, unsigned char last)
{
    ByteCounts counts;
    count_tail(counts, data, 0, size, before_last, last);
    return counts;
}

std::size_t find_sync(const unsigned char* data, std::size_t from, std::size_t to)
{
    while (from < to) {
        const void* found = std::memchr(data + from, 0xFF, to - from);
        if (!found)
            return to;
        from = static_cast<std::size_t>(static_cast<const unsigned char*>(found) - data);
        if (could_be_header(data + from))
            return from;
        ++from;
    }
    return to;
}

}  // namespace portable

namespace {

// x^power modulo `modulus` (33 bits, x^32 set), most significant bit first.
std::uint32_t power_of_x(std::uint64_t modulus, unsigned power)
{
    std::uint64_t r = 1;
    for (unsigned i = 0; i < power; ++i) {
        r <<= 1;
        if (r & (std::uint64_t{1} << 32))
            r ^= modulus;
    }
    return static_cast<std::uint32_t>(r);
}

std::uint32_t reflected32(std::uint32_t v)
{
    std::uint32_t out = 0;
    for (int i = 0; i < 32; ++i)
        out |= ((v >> i) & 1u) << (31 - i);
    return out;
}

}  // namespace

CrcFoldKeys crc_fold_keys(std::uint64_t modulus, bool reflected)
{
    CrcFoldKeys keys;
    keys.reflected = reflected;
    for (unsigned k = 0; k < 4; ++k) {
        const unsigned distance = 128 * (k + 1);
        if (reflected) {
            // A product of two reflected halves comes out one bit short of
            // its place: each key is the remainder of one power less, its
            // coefficient of x^0 at bit 63. The low half of a block holds
            // its high coefficients.
            keys.by[k][0] = std::uint64_t{reflected32(power_of_x(modulus, distance + 63))} << 32;
            keys.by[k][1] = std::uint64_t{reflected32(power_of_x(modulus, distance - 1))} << 32;
        } else {
            keys.by[k][0] = power_of_x(modulus, distance);
            keys.by[k][1] = power_of_x(modulus, distance + 64);
        }
    }
    return keys;
}

}  // namespace kelbrin
