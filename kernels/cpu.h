#pragma once

#include <cstdint>

namespace kelbrin {

// The instruction sets the vector kernels may use, asked of the CPU at run
// time; a set of them is an OR of these bits. On other processors than x86
// the CPU has none of them.
namespace cpu {
enum Feature : std::uint32_t {
    sse2 = 1u << 0,
    popcnt = 1u << 1,
    bmi1 = 1u << 2,
    avx2 = 1u << 3,
    avx512f = 1u << 4,
    avx512bw = 1u << 5,
    avx512vbmi2 = 1u << 6,
    ssse3 = 1u << 7,
    pclmul = 1u << 8,
};
}  // namespace cpu

// Whether this CPU has every feature in `features`.
bool cpu_has_all(std::uint32_t features);

}  // namespace kelbrin
