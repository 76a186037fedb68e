// AVX-512: 64 bytes at a time, with mask registers. find_sync has no form
// here; the AVX-512 tables use the AVX2 one.
#include "kernels/instruction_sets.h"

#ifdef KELBRIN_X86

#include "repair/line_bytes.h"

#include <bit>

namespace kelbrin::avx512 {

// Needs VBMI2: the block is compressed in a register, its kept bytes to the
// front.
__attribute__((target("avx512f,avx512bw,avx512vbmi2")))
std::size_t drop_pairs(unsigned char* data, std::size_t size)
{
    const __m512i cr = _mm512_set1_epi8(CR);
    const __m512i lf = _mm512_set1_epi8(LF);
    std::size_t read = 0;
    std::size_t kept = 0;
    for (; read + 65 <= size; read += 64) {
        const __m512i here = _mm512_loadu_si512(data + read);
        const __m512i next = _mm512_loadu_si512(data + read + 1);
        const __mmask64 pairs = _mm512_cmpeq_epi8_mask(here, cr) & _mm512_cmpeq_epi8_mask(next, lf);
        // Compress in a register, merging into the block itself: the memory
        // form is microcoded on some cores, the zeroing form carries a false
        // dependency on others.
        const __m512i packed = _mm512_mask_compress_epi8(here, ~pairs, here);
        _mm512_storeu_si512(data + kept, packed);
        kept += 64 - static_cast<unsigned>(std::popcount(pairs));
    }
    return portable::drop_pairs_from(data, read, kept, size);
}

__attribute__((target("avx512f,avx512bw,popcnt")))
ByteCounts count_bytes(const unsigned char* data, std::size_t size, unsigned char before_last, unsigned char last)
{
    ByteCounts counts;
    const std::size_t head = size < 2 ? size : 2;
    portable::count_tail(counts, data, 0, head, before_last, last);
    const __m512i cr = _mm512_set1_epi8(CR);
    const __m512i lf = _mm512_set1_epi8(LF);
    const __m512i space = _mm512_set1_epi8(0x20);
    const __m512i tab = _mm512_set1_epi8('\t');
    const __m512i form_feed = _mm512_set1_epi8('\f');
    const __m512i del = _mm512_set1_epi8(0x7F);
    std::size_t i = head;
    for (; i + 64 <= size; i += 64) {
        const __m512i here = _mm512_loadu_si512(data + i);
        const __mmask64 lfs = _mm512_cmpeq_epi8_mask(here, lf);
        const __mmask64 crs = _mm512_cmpeq_epi8_mask(here, cr);
        const __mmask64 text_controls =
            lfs | crs | _mm512_cmpeq_epi8_mask(here, tab) | _mm512_cmpeq_epi8_mask(here, form_feed);
        const __mmask64 controls =
            (_mm512_cmplt_epu8_mask(here, space) & ~text_controls) | _mm512_cmpeq_epi8_mask(here, del);
        counts.controls += static_cast<std::uint64_t>(std::popcount(controls));
        counts.high += static_cast<std::uint64_t>(std::popcount(_mm512_movepi8_mask(here)));
        const __mmask64 cr1 = _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(data + i - 1), cr);
        const __mmask64 cr2 = _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(data + i - 2), cr);
        counts.lfs += static_cast<std::uint64_t>(std::popcount(lfs));
        counts.crs += static_cast<std::uint64_t>(std::popcount(crs));
        counts.lfs_after_cr += static_cast<std::uint64_t>(std::popcount(lfs & cr1));
        counts.lfs_after_cr_cr += static_cast<std::uint64_t>(std::popcount(lfs & cr1 & cr2));
    }
    portable::count_tail(counts, data, i, size, before_last, last);
    return counts;
}

}  // namespace kelbrin::avx512

#endif  // KELBRIN_X86
