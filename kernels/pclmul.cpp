// PCLMULQDQ: a CRC folded 64 bytes at a time by carry-less multiplication
// (with SSSE3 for the byte order of a CRC taken most significant bit first).
#include "kernels/instruction_sets.h"

#ifdef KELBRIN_X86

namespace kelbrin::pclmul {

namespace {

// The byte order that turns 16 bytes of a most-significant-first CRC into
// the polynomial they stand for, bit i of the register the coefficient of x^i.
__attribute__((target("sse2,ssse3")))
inline __m128i reversed(__m128i v)
{
    const __m128i order = _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm_shuffle_epi8(v, order);
}

__attribute__((target("sse2,ssse3")))
inline __m128i load(const unsigned char* p, bool reflected)
{
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    return reflected ? v : reversed(v);
}

__attribute__((target("sse2,ssse3")))
inline __m128i key(const CrcFoldKeys& keys, int distance)
{
    const auto& pair = keys.by[distance / 128 - 1];
    return _mm_set_epi64x(static_cast<long long>(pair[1]), static_cast<long long>(pair[0]));
}

// `block` moved `key`'s distance on, to fewer than 128 bits again.
__attribute__((target("sse2,pclmul")))
inline __m128i fold(__m128i block, __m128i key)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(block, key, 0x00), _mm_clmulepi64_si128(block, key, 0x11));
}

}  // namespace

__attribute__((target("sse2,ssse3,pclmul")))
void crc_fold(const CrcFoldKeys& keys, std::uint32_t reg, const unsigned char* data, std::size_t size,
              unsigned char* residue)
{
    const bool reflected = keys.reflected;
    // The register goes into the first four bytes, where the CRC's first bits are.
    const __m128i start = reflected ? _mm_cvtsi32_si128(static_cast<int>(reg))
                                    : _mm_slli_si128(_mm_cvtsi32_si128(static_cast<int>(reg)), 12);
    __m128i x0 = _mm_xor_si128(load(data, reflected), start);
    __m128i x1 = load(data + 16, reflected);
    __m128i x2 = load(data + 32, reflected);
    __m128i x3 = load(data + 48, reflected);
    std::size_t at = 64;
    const __m128i by4 = key(keys, 512);
    for (; at + 64 <= size; at += 64) {
        x0 = _mm_xor_si128(fold(x0, by4), load(data + at, reflected));
        x1 = _mm_xor_si128(fold(x1, by4), load(data + at + 16, reflected));
        x2 = _mm_xor_si128(fold(x2, by4), load(data + at + 32, reflected));
        x3 = _mm_xor_si128(fold(x3, by4), load(data + at + 48, reflected));
    }
    const __m128i by1 = key(keys, 128);
    __m128i x = _mm_xor_si128(_mm_xor_si128(fold(x0, key(keys, 384)), fold(x1, key(keys, 256))),
                              _mm_xor_si128(fold(x2, by1), x3));
    for (; at + 16 <= size; at += 16)
        x = _mm_xor_si128(fold(x, by1), load(data + at, reflected));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(residue), reflected ? x : reversed(x));
}

}  // namespace kelbrin::pclmul

#endif  // KELBRIN_X86
