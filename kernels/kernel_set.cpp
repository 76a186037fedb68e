// The tables, fastest first, and the choice among them.
#include "kernels/kernel_set.h"

#include "kernels/cpu.h"
#include "kernels/instruction_sets.h"

#include <array>

namespace kelbrin {

namespace {

// The two AVX-512 tables: with VBMI2 (Ice Lake, Zen 4 and later) the filter
// compresses in a register; without it (Skylake-X) only the counting uses
// AVX-512. The AVX2 kernels also need POPCNT and BMI1, and the CRC fold
// SSSE3 and PCLMULQDQ, which every AVX2 CPU has.
constexpr std::uint32_t avx2_needs = cpu::avx2 | cpu::popcnt | cpu::bmi1 | cpu::ssse3 | cpu::pclmul;
constexpr std::uint32_t avx512bw_needs = avx2_needs | cpu::avx512f | cpu::avx512bw;

constexpr std::array sets = {
#ifdef KELBRIN_X86
    KernelSet{"avx512vbmi2", avx512bw_needs | cpu::avx512vbmi2, avx512::drop_pairs, avx512::count_bytes,
              avx2::find_sync, pclmul::crc_fold},
    KernelSet{"avx512bw", avx512bw_needs, avx2::drop_pairs, avx512::count_bytes, avx2::find_sync, pclmul::crc_fold},
    KernelSet{"avx2", avx2_needs, avx2::drop_pairs, avx2::count_bytes, avx2::find_sync, pclmul::crc_fold},
    KernelSet{"sse2", cpu::sse2, sse2::drop_pairs, portable::count_bytes, sse2::find_sync, nullptr},
#endif
    KernelSet{"portable", 0, portable::drop_pairs, portable::count_bytes, portable::find_sync, nullptr},
};

const KernelSet& first_the_cpu_runs()
{
    for (const KernelSet& set : sets)
        if (cpu_runs(set))
            return set;
    return sets.back();
}

}  // namespace

std::span<const KernelSet> kernel_sets()
{
    return sets;
}

bool cpu_runs(const KernelSet& set)
{
    return cpu_has_all(set.needs);
}

const KernelSet& best_kernel_set()
{
    static const KernelSet& best = first_the_cpu_runs();
    return best;
}

const KernelSet& portable_kernel_set()
{
    return sets.back();
}

const KernelSet* kernel_set_named(std::string_view name)
{
    for (const KernelSet& set : sets)
        if (name == set.name)
            return cpu_runs(set) ? &set : nullptr;
    return nullptr;
}

}  // namespace kelbrin
