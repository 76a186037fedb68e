/*
 * Asks the CPU once for its instruction sets, keeps them as a mask of feature bits, and answers
 * each query from that mask.
 */
#include "kernels/cpu.h"

#include "kernels/x86.h"

namespace kelbrin {

namespace {

std::uint32_t features_of_this_cpu()
{
    std::uint32_t features = 0;
#ifdef KELBRIN_X86
    // Must come before the queries below, which may run ahead of static constructors.
    __builtin_cpu_init();
    const auto add = [&](bool present, cpu::Feature feature) { features |= present ? feature : 0u; };
    add(__builtin_cpu_supports("sse2"), cpu::sse2);
    add(__builtin_cpu_supports("popcnt"), cpu::popcnt);
    add(__builtin_cpu_supports("bmi"), cpu::bmi1);
    add(__builtin_cpu_supports("avx2"), cpu::avx2);
    add(__builtin_cpu_supports("avx512f"), cpu::avx512f);
    add(__builtin_cpu_supports("avx512bw"), cpu::avx512bw);
    add(__builtin_cpu_supports("avx512vbmi2"), cpu::avx512vbmi2);
    add(__builtin_cpu_supports("ssse3"), cpu::ssse3);
    add(__builtin_cpu_supports("pclmul"), cpu::pclmul);
#endif
    return features;
}

}  // namespace

bool cpu_has_all(std::uint32_t features)
{
    static const std::uint32_t present = features_of_this_cpu();
    // Every bit asked for must be present: 0b1001 against 0b0001 fails, while 0 passes on any CPU.
    return (present & features) == features;
}

}  // namespace kelbrin
