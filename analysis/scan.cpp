// Like the repair kernels: compare a block of bytes with the same block
// loaded one (and two) bytes earlier, and count or locate with bit masks.
#include "scan.h"

#include "platform/cpu.h"
#include "repair/line_bytes.h"

#include <bit>
#include <cstring>
#include <initializer_list>

#if defined(__x86_64__)
#include <immintrin.h>
#define KELBRIN_X86 1
#endif

namespace kelbrin {

namespace {

// The tests find_sync makes of a position: 0xFF, the sync bits, a version and
// a layer that exist, a bitrate index and a sample rate index that exist.
bool could_be_header(const unsigned char* p)
{
    return (p[1] & 0xE0) == 0xE0 && (p[1] & 0x18) != 0x08 && (p[1] & 0x06) != 0 && (p[2] & 0xF0) != 0xF0 &&
           (p[2] & 0x0C) != 0x0C;
}

bool is_control(unsigned char byte)
{
    return (byte < 0x20 && byte != '\t' && byte != LF && byte != '\f' && byte != CR) || byte == 0x7F;
}

// Counts data[from, size) with data[-2] and data[-1] given.
void count_tail(ByteCounts& counts, const unsigned char* data, std::size_t from, std::size_t size,
                unsigned char before_last, unsigned char last)
{
    for (std::size_t i = from; i < size; ++i) {
        const unsigned char one_back = i >= 1 ? data[i - 1] : last;
        const unsigned char two_back = i >= 2 ? data[i - 2] : (i == 1 ? last : before_last);
        const bool lf = data[i] == LF;
        counts.lfs += lf;
        counts.crs += data[i] == CR;
        counts.lfs_after_cr += lf && one_back == CR;
        counts.lfs_after_cr_cr += lf && one_back == CR && two_back == CR;
        counts.controls += is_control(data[i]);
        counts.high += data[i] >= 0x80;
    }
}

#ifdef KELBRIN_X86

__attribute__((target("avx512f,avx512bw,popcnt")))
ByteCounts count_bytes_avx512(const unsigned char* data, std::size_t size, unsigned char before_last,
                              unsigned char last)
{
    ByteCounts counts;
    const std::size_t head = size < 2 ? size : 2;
    count_tail(counts, data, 0, head, before_last, last);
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
    count_tail(counts, data, i, size, before_last, last);
    return counts;
}

__attribute__((target("avx2")))
inline std::uint32_t equal_mask(__m256i bytes, __m256i value)
{
    return static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(bytes, value)));
}

__attribute__((target("avx2,popcnt")))
ByteCounts count_bytes_avx2(const unsigned char* data, std::size_t size, unsigned char before_last,
                            unsigned char last)
{
    ByteCounts counts;
    const std::size_t head = size < 2 ? size : 2;
    count_tail(counts, data, 0, head, before_last, last);
    const __m256i cr = _mm256_set1_epi8(CR);
    const __m256i lf = _mm256_set1_epi8(LF);
    const __m256i below_space = _mm256_set1_epi8(0x1F);
    std::size_t i = head;
    for (; i + 32 <= size; i += 32) {
        const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
        const std::uint32_t lfs = equal_mask(here, lf);
        const std::uint32_t crs = equal_mask(here, cr);
        // Unsigned "below 0x20": the minimum of the byte and 0x1F is the byte.
        const std::uint32_t low = equal_mask(_mm256_min_epu8(here, below_space), here);
        const std::uint32_t text_controls =
            lfs | crs | equal_mask(here, _mm256_set1_epi8('\t')) | equal_mask(here, _mm256_set1_epi8('\f'));
        const std::uint32_t controls = (low & ~text_controls) | equal_mask(here, _mm256_set1_epi8(0x7F));
        counts.controls += static_cast<std::uint64_t>(std::popcount(controls));
        counts.high += static_cast<std::uint64_t>(std::popcount(static_cast<std::uint32_t>(_mm256_movemask_epi8(here))));
        const std::uint32_t cr1 = equal_mask(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i - 1)), cr);
        const std::uint32_t cr2 = equal_mask(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i - 2)), cr);
        counts.lfs += static_cast<std::uint64_t>(std::popcount(lfs));
        counts.crs += static_cast<std::uint64_t>(std::popcount(crs));
        counts.lfs_after_cr += static_cast<std::uint64_t>(std::popcount(lfs & cr1));
        counts.lfs_after_cr_cr += static_cast<std::uint64_t>(std::popcount(lfs & cr1 & cr2));
    }
    count_tail(counts, data, i, size, before_last, last);
    return counts;
}

__attribute__((target("avx2")))
inline __m256i load_256(const unsigned char* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

__attribute__((target("avx2,bmi")))
std::size_t find_sync_avx2(const unsigned char* data, std::size_t from, std::size_t to)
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
        const __m256i here = load_256(data + i);
        const __m256i ones = _mm256_cmpeq_epi8(here, all_ones);
        if (_mm256_testz_si256(ones, ones))
            continue;
        const __m256i second = load_256(data + i + 1);
        const __m256i third = load_256(data + i + 2);
        const __m256i sync = _mm256_and_si256(ones, _mm256_cmpeq_epi8(_mm256_and_si256(second, top_three), top_three));
        const __m256i bad = _mm256_or_si256(
            _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_and_si256(second, version), _mm256_set1_epi8(0x08)),
                            _mm256_cmpeq_epi8(_mm256_and_si256(second, layer), zero)),
            _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_and_si256(third, bitrate), bitrate),
                            _mm256_cmpeq_epi8(_mm256_and_si256(third, rate), rate)));
        const auto found = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_andnot_si256(bad, sync)));
        if (found != 0)
            return i + static_cast<std::size_t>(std::countr_zero(found));
    }
    return find_sync_plain(data, i, to);
}

// SSE2 is part of every x86-64 CPU.
std::size_t find_sync_sse2(const unsigned char* data, std::size_t from, std::size_t to)
{
    auto load = [](const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
    const __m128i zero = _mm_setzero_si128();
    const __m128i all_ones = _mm_set1_epi8(static_cast<char>(0xFF));
    const __m128i top_three = _mm_set1_epi8(static_cast<char>(0xE0));
    const __m128i version = _mm_set1_epi8(0x18);
    const __m128i layer = _mm_set1_epi8(0x06);
    const __m128i bitrate = _mm_set1_epi8(static_cast<char>(0xF0));
    const __m128i rate = _mm_set1_epi8(0x0C);
    std::size_t i = from;
    for (; i + 16 <= to; i += 16) {
        const __m128i ones = _mm_cmpeq_epi8(load(data + i), all_ones);
        if (_mm_movemask_epi8(ones) == 0)
            continue;
        const __m128i second = load(data + i + 1);
        const __m128i third = load(data + i + 2);
        const __m128i sync = _mm_and_si128(ones, _mm_cmpeq_epi8(_mm_and_si128(second, top_three), top_three));
        const __m128i bad = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(_mm_and_si128(second, version), _mm_set1_epi8(0x08)),
                         _mm_cmpeq_epi8(_mm_and_si128(second, layer), zero)),
            _mm_or_si128(_mm_cmpeq_epi8(_mm_and_si128(third, bitrate), bitrate),
                         _mm_cmpeq_epi8(_mm_and_si128(third, rate), rate)));
        const auto found = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_andnot_si128(bad, sync)));
        if (found != 0)
            return i + static_cast<std::size_t>(std::countr_zero(found));
    }
    return find_sync_plain(data, i, to);
}

#endif  // KELBRIN_X86

}  // namespace

ByteCounts count_bytes_plain(const unsigned char* data, std::size_t size, unsigned char before_last, unsigned char last)
{
    ByteCounts counts;
    count_tail(counts, data, 0, size, before_last, last);
    return counts;
}

std::size_t find_sync_plain(const unsigned char* data, std::size_t from, std::size_t to)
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

bool scan_kernel_supported(ScanKernel kernel)
{
    switch (kernel) {
    case ScanKernel::plain: return true;
#ifdef KELBRIN_X86
    case ScanKernel::avx2:
        return cpu_has(CpuFeature::avx2) && cpu_has(CpuFeature::popcnt) && cpu_has(CpuFeature::bmi1);
    case ScanKernel::avx512:
        return scan_kernel_supported(ScanKernel::avx2) && cpu_has(CpuFeature::avx512f) &&
               cpu_has(CpuFeature::avx512bw);
#else
    default: return false;
#endif
    }
    return false;
}

const char* scan_kernel_name(ScanKernel kernel)
{
    switch (kernel) {
    case ScanKernel::plain: return "plain";
    case ScanKernel::avx2: return "avx2";
    case ScanKernel::avx512: return "avx512";
    }
    return "unknown";
}

ScanKernel fastest_scan_kernel()
{
    for (const ScanKernel kernel : {ScanKernel::avx512, ScanKernel::avx2})
        if (scan_kernel_supported(kernel))
            return kernel;
    return ScanKernel::plain;
}

ByteCounts count_bytes_with(ScanKernel kernel, const unsigned char* data, std::size_t size, unsigned char before_last,
                            unsigned char last)
{
#ifdef KELBRIN_X86
    if (kernel == ScanKernel::avx512 && scan_kernel_supported(kernel))
        return count_bytes_avx512(data, size, before_last, last);
    if (kernel == ScanKernel::avx2 && scan_kernel_supported(kernel))
        return count_bytes_avx2(data, size, before_last, last);
#endif
    (void)kernel;
    return count_bytes_plain(data, size, before_last, last);
}

std::size_t find_sync_with(ScanKernel kernel, const unsigned char* data, std::size_t from, std::size_t to)
{
#ifdef KELBRIN_X86
    if (kernel != ScanKernel::plain && scan_kernel_supported(kernel))
        return find_sync_avx2(data, from, to);
#endif
    (void)kernel;
    return find_sync_plain(data, from, to);
}

ByteCounts count_bytes(const unsigned char* data, std::size_t size, unsigned char before_last, unsigned char last)
{
    static const ScanKernel fastest = fastest_scan_kernel();
    return count_bytes_with(fastest, data, size, before_last, last);
}

std::size_t find_sync(const unsigned char* data, std::size_t from, std::size_t to)
{
    static const ScanKernel fastest = fastest_scan_kernel();
#ifdef KELBRIN_X86
    // Without AVX2, SSE2 (in every x86-64 CPU) still beats the byte loop.
    if (fastest == ScanKernel::plain)
        return find_sync_sse2(data, from, to);
#endif
    return find_sync_with(fastest, data, from, to);
}

}  // namespace kelbrin
