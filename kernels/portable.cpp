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

}  // namespace kelbrin
