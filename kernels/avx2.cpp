// AVX2: 32 bytes at a time.
#include "kernels/instruction_sets.h"

#ifdef KELBRIN_X86

#include "repair/line_bytes.h"

#include <array>
#include <bit>

namespace kelbrin::avx2 {

namespace {

// Unaligned, because the callers also load from one or two bytes beside a block's start.
__attribute__((target("avx2")))
inline __m256i load(const unsigned char* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

// Bit k of the result stands for byte k. The cast to unsigned lets popcount and countr_zero take
// it.
__attribute__((target("avx2")))
inline std::uint32_t equal_mask(__m256i bytes, __m256i value)
{
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, value)));
}

// For each 8-bit drop mask, the shuffle that gathers the kept bytes of an
// 8-byte group to its front.
struct ShuffleTable {
    // Rows are 16 bytes each, so aligning the first aligns them all for _mm_load_si128.
    alignas(16) std::array<std::array<unsigned char, 16>, 256> gather{};
};

// A drop mask of 0x04 gives the row 0, 1, 3, 4, 5, 6, 7 and then 0x80 to the end: byte 2 is
// skipped and the rest close up.
constexpr ShuffleTable make_shuffle_table()
{
    ShuffleTable table;
    for (unsigned drop = 0; drop < 256; ++drop) {
        unsigned out = 0;
        for (unsigned k = 0; k < 8; ++k)
            if (!((drop >> k) & 1))
                table.gather[drop][out++] = static_cast<unsigned char>(k);
        while (out < 16)
            table.gather[drop][out++] = 0x80;  // yields zero, past the kept bytes
    }
    return table;
}

constexpr ShuffleTable shuffle_table = make_shuffle_table();

}  // namespace

// A block with pairs is compacted 8 bytes at a time through the shuffle table.
__attribute__((target("avx2")))
std::size_t drop_pairs(unsigned char* data, std::size_t size)
{
    const __m256i cr = _mm256_set1_epi8(CR);
    const __m256i lf = _mm256_set1_epi8(LF);
    std::size_t read = 0;
    std::size_t kept = 0;
    // The extra byte past the block is for `next`: a CR at byte 31 is judged by the LF that may
    // open the following block.
    for (; read + 33 <= size; read += 32) {
        const __m256i here = load(data + read);
        const __m256i next = load(data + read + 1);
        const auto pairs = static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(here, cr), _mm256_cmpeq_epi8(next, lf))));
        // Without a pair the block moves as a whole. `kept` never passes `read`, so the store
        // cannot touch bytes not yet loaded.
        if (pairs == 0) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(data + kept), here);
            kept += 32;
            continue;
        }
        // The byte shuffle works on 128 bits, so the block is split into halves and each half into
        // two groups of 8.
        const __m128i halves[2] = {_mm256_castsi256_si128(here), _mm256_extracti128_si256(here, 1)};
        for (int group = 0; group < 4; ++group) {
            const unsigned drop = (pairs >> (8 * group)) & 0xFF;
            // The table's indices run from 0 to 7, so the upper group of a half is first shifted
            // down.
            const __m128i bytes = group % 2 == 0 ? halves[group / 2] : _mm_srli_si128(halves[group / 2], 8);
            const __m128i shuffle =
                _mm_load_si128(reinterpret_cast<const __m128i*>(shuffle_table.gather[drop].data()));
            // All 8 bytes are stored, but `kept` moves on only by those kept; the next store
            // overwrites the surplus. With one CR dropped, `kept` grows by 7.
            _mm_storel_epi64(reinterpret_cast<__m128i*>(data + kept), _mm_shuffle_epi8(bytes, shuffle));
            kept += 8 - static_cast<unsigned>(std::popcount(drop));
        }
    }
    // At most 32 bytes are left for the plain loop, which carries on from both positions.
    return portable::drop_pairs_from(data, read, kept, size);
}

__attribute__((target("avx2,popcnt")))
ByteCounts count_bytes(const unsigned char* data, std::size_t size, unsigned char before_last, unsigned char last)
{
    ByteCounts counts;
    // The first two bytes are counted one by one, with `before_last` and `last` standing in for
    // the bytes before `data`. From there on, the loads at i - 1 and i - 2 stay inside the block.
    const std::size_t head = size < 2 ? size : 2;
    portable::count_tail(counts, data, 0, head, before_last, last);
    const __m256i cr = _mm256_set1_epi8(CR);
    const __m256i lf = _mm256_set1_epi8(LF);
    const __m256i below_space = _mm256_set1_epi8(0x1F);
    std::size_t i = head;
    for (; i + 32 <= size; i += 32) {
        const __m256i here = load(data + i);
        const std::uint32_t lfs = equal_mask(here, lf);
        const std::uint32_t crs = equal_mask(here, cr);
        // Unsigned "below 0x20": the minimum of the byte and 0x1F is the byte.
        const std::uint32_t low = equal_mask(_mm256_min_epu8(here, below_space), here);
        const std::uint32_t text_controls =
            lfs | crs | equal_mask(here, _mm256_set1_epi8('\t')) | equal_mask(here, _mm256_set1_epi8('\f'));
        // DEL is not below 0x20, so it is added on its own.
        const std::uint32_t controls = (low & ~text_controls) | equal_mask(here, _mm256_set1_epi8(0x7F));
        counts.controls += static_cast<std::uint64_t>(std::popcount(controls));
        // The mask takes the top bit of each byte, which is set exactly from 0x80 up, so no
        // comparison is needed.
        counts.high += static_cast<std::uint64_t>(std::popcount(static_cast<std::uint32_t>(_mm256_movemask_epi8(here))));
        const std::uint32_t cr1 = equal_mask(load(data + i - 1), cr);
        const std::uint32_t cr2 = equal_mask(load(data + i - 2), cr);
        counts.lfs += static_cast<std::uint64_t>(std::popcount(lfs));
        counts.crs += static_cast<std::uint64_t>(std::popcount(crs));
        counts.lfs_after_cr += static_cast<std::uint64_t>(std::popcount(lfs & cr1));
        counts.lfs_after_cr_cr += static_cast<std::uint64_t>(std::popcount(lfs & cr1 & cr2));
    }
    portable::count_tail(counts, data, i, size, before_last, last);
    return counts;
}

// Tests 32 starting positions at once. Callers must keep data[to] and data[to + 1] readable, since
// a header's second and third bytes are looked at even for the last position before `to`.
__attribute__((target("avx2,bmi")))
std::size_t find_sync(const unsigned char* data, std::size_t from, std::size_t to)
{
    const __m256i zero = _mm256_setzero_si256();
    const __m256i all_ones = _mm256_set1_epi8(static_cast<char>(0xFF));
    const __m256i top_three = _mm256_set1_epi8(static_cast<char>(0xE0));
    const __m256i version = _mm256_set1_epi8(0x18);
    const __m256i layer = _mm256_set1_epi8(0x06);
    const __m256i bitrate = _mm256_set1_epi8(static_cast<char>(0xF0));
    const __m256i rate = _mm256_set1_epi8(0x0C);
    std::size_t i = from;
    // data[i + 33] is read as the third byte of the last position.
    for (; i + 32 <= to; i += 32) {
        const __m256i here = load(data + i);
        const __m256i ones = _mm256_cmpeq_epi8(here, all_ones);
        // No 0xFF in the block means no header can start here, which spares the two further loads.
        if (_mm256_testz_si256(ones, ones))
            continue;
        const __m256i second = load(data + i + 1);
        const __m256i third = load(data + i + 2);
        const __m256i sync = _mm256_and_si256(ones, _mm256_cmpeq_epi8(_mm256_and_si256(second, top_three), top_three));
        // Rules out the reserved version (01), layer (00) and sample rate (11), and the bitrate
        // index 1111. FF FB 90 passes: 0xFB has version 11 and layer 01, 0x90 has bitrate 1001 and
        // rate 00.
        const __m256i bad = _mm256_or_si256(
            _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_and_si256(second, version), _mm256_set1_epi8(0x08)),
                            _mm256_cmpeq_epi8(_mm256_and_si256(second, layer), zero)),
            _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_and_si256(third, bitrate), bitrate),
                            _mm256_cmpeq_epi8(_mm256_and_si256(third, rate), rate)));
        const auto found = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_andnot_si256(bad, sync)));
        if (found != 0)
            return i + static_cast<std::size_t>(std::countr_zero(found));
    }
    return portable::find_sync(data, i, to);
}

}  // namespace kelbrin::avx2

#endif  // KELBRIN_X86
