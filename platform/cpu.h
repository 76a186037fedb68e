#pragma once

namespace kelbrin {

// The instruction sets the vector kernels may use, asked of the CPU at run
// time. On other processors than x86 every answer is false.
enum class CpuFeature { sse2, popcnt, bmi1, avx2, avx512f, avx512bw, avx512vbmi2 };

bool cpu_has(CpuFeature feature);

}  // namespace kelbrin
