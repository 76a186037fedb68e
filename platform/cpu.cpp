/*
 * Asks the compiler's __builtin_cpu_supports about one instruction set at a time, where BMI1 goes
 * by the name "bmi". A value outside the enumeration falls through the switch to false, as does
 * every question off x86.
 */
#include "cpu.h"

namespace kelbrin {

bool cpu_has(CpuFeature feature)
{
#if defined(__x86_64__) || defined(__i386__)
    switch (feature) {
    case CpuFeature::sse2: return __builtin_cpu_supports("sse2");
    case CpuFeature::popcnt: return __builtin_cpu_supports("popcnt");
    case CpuFeature::bmi1: return __builtin_cpu_supports("bmi");
    case CpuFeature::avx2: return __builtin_cpu_supports("avx2");
    case CpuFeature::avx512f: return __builtin_cpu_supports("avx512f");
    case CpuFeature::avx512bw: return __builtin_cpu_supports("avx512bw");
    case CpuFeature::avx512vbmi2: return __builtin_cpu_supports("avx512vbmi2");
    }
#else
    (void)feature;
#endif
    return false;
}

}  // namespace kelbrin
