#pragma once

#include <cstddef>
#include <cstdint>

namespace kelbrin {

// The byte scans of --check, vectorized where the CPU allows (chosen at run
// time) with a plain fallback that gives the same answers.

struct ByteCounts {
    std::uint64_t lfs = 0;
    std::uint64_t crs = 0;
    std::uint64_t lfs_after_cr = 0;
    std::uint64_t lfs_after_cr_cr = 0;
    std::uint64_t controls = 0;  // control bytes text does not use: not TAB, LF, FF, CR
    std::uint64_t high = 0;      // 0x80 and above
};

// Counts over data[0, size); the two bytes before data[0] are `before_last`
// and `last` (0 at the start of a stream).
ByteCounts count_bytes(const unsigned char* data, std::size_t size, unsigned char before_last, unsigned char last);

// The first position p in [from, to) where a frame header could start:
// data[p] is 0xFF, data[p + 1] has the sync bits and a version and layer
// that exist, data[p + 2] a bitrate and sample rate index that exist.
// data[to] and data[to + 1] must be readable. Returns `to` when there is none.
std::size_t find_sync(const unsigned char* data, std::size_t from, std::size_t to);

// The ways of scanning, each giving the same answers: the plain loops and
// the vector kernels. find_sync has no AVX-512 form; it uses AVX2 there.
enum class ScanKernel { plain, avx2, avx512 };

bool scan_kernel_supported(ScanKernel kernel);
const char* scan_kernel_name(ScanKernel kernel);
// The fastest this CPU has, which count_bytes and find_sync use.
ScanKernel fastest_scan_kernel();
// With the given kernel, or the plain one where the CPU lacks it.
ByteCounts count_bytes_with(ScanKernel kernel, const unsigned char* data, std::size_t size, unsigned char before_last,
                            unsigned char last);
std::size_t find_sync_with(ScanKernel kernel, const unsigned char* data, std::size_t from, std::size_t to);

// The plain forms, for tests.
ByteCounts count_bytes_plain(const unsigned char* data, std::size_t size, unsigned char before_last, unsigned char last);
std::size_t find_sync_plain(const unsigned char* data, std::size_t from, std::size_t to);

}  // namespace kelbrin
