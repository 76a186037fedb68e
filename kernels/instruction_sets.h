#pragma once

// The kernels of each instruction set, one file each, for kernel_set.cpp
// to put in its tables. The vector kernels hand what is left after their
// last whole block to the tail loops of tail_loops.h.

#include "kernels/kernel_set.h"
#include "kernels/tail_loops.h"
#include "kernels/x86.h"

namespace kelbrin {

namespace portable {
std::size_t drop_pairs(unsigned char* data, std::size_t size);
ByteCounts count_bytes(const unsigned char* data, std::size_t size, unsigned char before_last, unsigned char last);
std::size_t find_sync(const unsigned char* data, std::size_t from, std::size_t to);
}  // namespace portable

#ifdef KELBRIN_X86
namespace sse2 {
std::size_t drop_pairs(unsigned char* data, std::size_t size);
std::size_t find_sync(const unsigned char* data, std::size_t from, std::size_t to);
}  // namespace sse2

namespace avx2 {
std::size_t drop_pairs(unsigned char* data, std::size_t size);
ByteCounts count_bytes(const unsigned char* data, std::size_t size, unsigned char before_last, unsigned char last);
std::size_t find_sync(const unsigned char* data, std::size_t from, std::size_t to);
}  // namespace avx2

namespace pclmul {
void crc_fold(const CrcFoldKeys& keys, std::uint32_t reg, const unsigned char* data, std::size_t size,
              unsigned char* residue);  // needs SSSE3 and PCLMULQDQ
}  // namespace pclmul

namespace avx512 {
std::size_t drop_pairs(unsigned char* data, std::size_t size);  // needs VBMI2
ByteCounts count_bytes(const unsigned char* data, std::size_t size, unsigned char before_last, unsigned char last);
}  // namespace avx512
#endif

}  // namespace kelbrin
