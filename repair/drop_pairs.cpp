// Finding and removing the CR of each CR LF pair, a block at a time.
//
// The idea: load a block of bytes at i and the same number of bytes at i + 1.
// Byte k of the first block is half of a pair exactly when it is CR and byte
// k of the second is LF, so one compare of each and an AND give the mask of
// CRs to drop, a pair across the block's end included (the second load
// reaches one byte past it). In compressed audio a pair turns up about once
// in 256 bytes, so most blocks have an empty mask and are stored as they
// are; the others are compacted: AVX-512 (VBMI2) compresses the block in a
// register, AVX2 shuffles 8 bytes at a time through a small table, SSE2 and
// the portable word-at-a-time kernel copy the bytes of that block one by one
// without branching. The store goes to the write cursor, which never passes
// the read cursor, and the block was loaded before, so working in place is
// safe. The last few bytes, too few for a block and its look-ahead, go
// through the reference loop.
#include "drop_pairs.h"

#include "line_bytes.h"
#include "platform/cpu.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KELBRIN_X86 1
#endif

namespace kelbrin {

namespace {

// The reference loop, continuing from read cursor `read` and write cursor
// `kept`.
std::size_t drop_pairs_from(unsigned char* data, std::size_t read, std::size_t kept, std::size_t size)
{
    for (; read < size; ++read) {
        const bool drunk = data[read] == CR && read + 1 < size && data[read + 1] == LF;
        data[kept] = data[read];
        kept += !drunk;
    }
    return kept;
}

// Copies the bytes of a block whose bit in `drop` is clear to data + kept;
// returns the new write cursor.
std::size_t compact_bytes(unsigned char* data, std::size_t kept, const unsigned char* block,
                          std::size_t count, std::uint64_t drop)
{
    for (std::size_t k = 0; k < count; ++k) {
        data[kept] = block[k];
        kept += !((drop >> k) & 1);
    }
    return kept;
}

// High bit set in each byte of `word` that equals `byte`, and nowhere else.
std::uint64_t bytes_equal(std::uint64_t word, unsigned char byte)
{
    constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7FULL;
    const std::uint64_t x = word ^ (0x0101010101010101ULL * byte);
    return ~(((x & low7) + low7) | x | low7);
}

std::size_t drop_pairs_portable(unsigned char* data, std::size_t size)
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

#ifdef KELBRIN_X86

__attribute__((target("sse2")))
std::size_t drop_pairs_sse2(unsigned char* data, std::size_t size)
{
    const __m128i cr = _mm_set1_epi8(CR);
    const __m128i lf = _mm_set1_epi8(LF);
    std::size_t read = 0;
    std::size_t kept = 0;
    for (; read + 17 <= size; read += 16) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + read));
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + read + 1));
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
    return drop_pairs_from(data, read, kept, size);
}

// For each 8-bit drop mask, the shuffle that gathers the kept bytes of an
// 8-byte group to its front.
struct ShuffleTable {
    alignas(16) std::array<std::array<unsigned char, 16>, 256> gather{};
};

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

__attribute__((target("avx2")))
std::size_t drop_pairs_avx2(unsigned char* data, std::size_t size)
{
    const __m256i cr = _mm256_set1_epi8(CR);
    const __m256i lf = _mm256_set1_epi8(LF);
    std::size_t read = 0;
    std::size_t kept = 0;
    for (; read + 33 <= size; read += 32) {
        const __m256i here = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + read));
        const __m256i next = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + read + 1));
        const auto pairs = static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(here, cr), _mm256_cmpeq_epi8(next, lf))));
        if (pairs == 0) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(data + kept), here);
            kept += 32;
            continue;
        }
        const __m128i halves[2] = {_mm256_castsi256_si128(here), _mm256_extracti128_si256(here, 1)};
        for (int group = 0; group < 4; ++group) {
            const unsigned drop = (pairs >> (8 * group)) & 0xFF;
            const __m128i bytes = group % 2 == 0 ? halves[group / 2] : _mm_srli_si128(halves[group / 2], 8);
            const __m128i shuffle =
                _mm_load_si128(reinterpret_cast<const __m128i*>(shuffle_table.gather[drop].data()));
            _mm_storel_epi64(reinterpret_cast<__m128i*>(data + kept), _mm_shuffle_epi8(bytes, shuffle));
            kept += 8 - static_cast<unsigned>(std::popcount(drop));
        }
    }
    return drop_pairs_from(data, read, kept, size);
}

__attribute__((target("avx512f,avx512bw,avx512vbmi2")))
std::size_t drop_pairs_avx512(unsigned char* data, std::size_t size)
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
    return drop_pairs_from(data, read, kept, size);
}

#endif  // KELBRIN_X86

using KernelFunction = std::size_t (*)(unsigned char*, std::size_t);

std::size_t drop_pairs_reference(unsigned char* data, std::size_t size)
{
    return drop_pairs_from(data, 0, 0, size);
}

KernelFunction function_of(Kernel kernel)
{
    switch (kernel) {
    case Kernel::reference: return drop_pairs_reference;
    case Kernel::portable: return drop_pairs_portable;
#ifdef KELBRIN_X86
    case Kernel::sse2: return drop_pairs_sse2;
    case Kernel::avx2: return drop_pairs_avx2;
    case Kernel::avx512: return drop_pairs_avx512;
#else
    default: break;
#endif
    }
    return drop_pairs_portable;
}

}  // namespace

bool kernel_supported(Kernel kernel)
{
    switch (kernel) {
    case Kernel::reference:
    case Kernel::portable: return true;
#ifdef KELBRIN_X86
    case Kernel::sse2: return cpu_has(CpuFeature::sse2);
    case Kernel::avx2: return cpu_has(CpuFeature::avx2);
    case Kernel::avx512:
        return cpu_has(CpuFeature::avx512f) && cpu_has(CpuFeature::avx512bw) && cpu_has(CpuFeature::avx512vbmi2);
#else
    default: return false;
#endif
    }
    return false;
}

const char* kernel_name(Kernel kernel)
{
    switch (kernel) {
    case Kernel::reference: return "reference";
    case Kernel::portable: return "portable";
    case Kernel::sse2: return "sse2";
    case Kernel::avx2: return "avx2";
    case Kernel::avx512: return "avx512";
    }
    return "unknown";
}

Kernel fastest_kernel()
{
    for (const Kernel kernel : {Kernel::avx512, Kernel::avx2, Kernel::sse2})
        if (kernel_supported(kernel))
            return kernel;
    return Kernel::portable;
}

std::size_t drop_pairs_with(Kernel kernel, unsigned char* data, std::size_t size)
{
    return function_of(kernel_supported(kernel) ? kernel : Kernel::portable)(data, size);
}

std::size_t drop_pairs(unsigned char* data, std::size_t size)
{
    static const KernelFunction fastest = function_of(fastest_kernel());
    return fastest(data, size);
}

}  // namespace kelbrin
