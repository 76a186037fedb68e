// SSE2: 16 bytes at a time. Every x86-64 CPU has it.
#include "kernels/instruction_sets.h"

#ifdef KELBRIN_X86

#include "repair/line_bytes.h"

#include <bit>

namespace kelbrin::sse2 {

namespace {

// Copies the bytes of a block whose bit in `drop` is clear to data + kept;
// returns the new write cursor.
std::size_t compact_bytes(unsigned char* data, std::size_t kept, const unsigned char* block, std::size_t count,
                          std::uint64_t drop)
{
    // The write cursor never passes the read cursor in this file, so this can compact data in
    // place.
    for (std::size_t k = 0; k < count; ++k) {
        data[kept] = block[k];
        // Each byte is written first and the cursor moves only if its bit is clear, so a dropped
        // byte is overwritten by the next one. For the block "a\r\nb" with drop = 0b0010, kept
        // goes 1, 1, 2, 3 and leaves "a\nb".
        kept += !((drop >> k) & 1);
    }
    return kept;
}

__attribute__((target("sse2")))
inline __m128i load(const unsigned char* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

}  // namespace

__attribute__((target("sse2")))
std::size_t drop_pairs(unsigned char* data, std::size_t size)
{
    const __m128i cr = _mm_set1_epi8(CR);
    const __m128i lf = _mm_set1_epi8(LF);
    std::size_t read = 0;
    std::size_t kept = 0;
    // The second load reaches one byte past the block, hence 17: a size of 17 takes one block
    // here, a size of 16 goes wholly to the tail loop.
    for (; read + 17 <= size; read += 16) {
        const __m128i here = load(data + read);
        const __m128i next = load(data + read + 1);
        const auto pairs = static_cast<std::uint32_t>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, cr), _mm_cmpeq_epi8(next, lf))));
        if (pairs == 0) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(data + kept), here);
            kept += 16;
            continue;
        }
        alignas(16) unsigned char block[16];
        _mm_store_si128(reinterpret_cast<__m128i*>(block), here);
        kept = compact_bytes(data, kept, block, 16, pairs);
    }
    return portable::drop_pairs_from(data, read, kept, size);
}

__attribute__((target("sse2")))
std::size_t find_sync(const unsigned char* data, std::size_t from, std::size_t to)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i all_ones = _mm_set1_epi8(static_cast<char>(0xFF));
    const __m128i top_three = _mm_set1_epi8(static_cast<char>(0xE0));
    const __m128i version = _mm_set1_epi8(0x18);
    const __m128i layer = _mm_set1_epi8(0x06);
    const __m128i bitrate = _mm_set1_epi8(static_cast<char>(0xF0));
    const __m128i rate = _mm_set1_epi8(0x0C);
    std::size_t i = from;
    // The loads at i + 1 and i + 2 reach data[to + 1] in the last block, so two bytes from `to` on
    // must be readable; the portable loop needs them too.
    for (; i + 16 <= to; i += 16) {
        const __m128i ones = _mm_cmpeq_epi8(load(data + i), all_ones);
        if (_mm_movemask_epi8(ones) == 0)
            continue;
        const __m128i second = load(data + i + 1);
        const __m128i third = load(data + i + 2);
        const __m128i sync = _mm_and_si128(ones, _mm_cmpeq_epi8(_mm_and_si128(second, top_three), top_three));
        // Lanes that fail a test become all ones. FF FB 90 passes: FB & 0x18 is 0x18, FB & 0x06 is
        // 0x02, 90 & 0xF0 is 0x90 and 90 & 0x0C is 0.
        const __m128i bad = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(_mm_and_si128(second, version), _mm_set1_epi8(0x08)),
                         _mm_cmpeq_epi8(_mm_and_si128(second, layer), zero)),
            _mm_or_si128(_mm_cmpeq_epi8(_mm_and_si128(third, bitrate), bitrate),
                         _mm_cmpeq_epi8(_mm_and_si128(third, rate), rate)));
        // andnot inverts its first operand, giving sync lanes that are not bad. The lowest set bit
        // is the earliest position: 0x0018 means i + 3.
        const auto found = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_andnot_si128(bad, sync)));
        if (found != 0)
            return i + static_cast<std::size_t>(std::countr_zero(found));
    }
    return portable::find_sync(data, i, to);
}

}  // namespace kelbrin::sse2

#endif  // KELBRIN_X86
