#pragma once

// The vector kernels of the engine: for each instruction set, one table of
// the functions written for it, and the one choice among them.
//
//   drop_pairs   removes the CR of each CR LF pair in place (repair/drop_pairs.h)
//   count_bytes  counts LFs, CRs, CR LF, CR CR LF, control and high bytes (analysis/scan.h)
//   find_sync    finds the next place an MPEG audio frame header could start
//
// Every table gives exactly the answers of the portable one; tests
// (tests/kernel_test.cpp) run each table the CPU has against it and against
// the byte-at-a-time reference loop.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kelbrin {

struct ByteCounts {
    std::uint64_t lfs = 0;
    std::uint64_t crs = 0;
    std::uint64_t lfs_after_cr = 0;
    std::uint64_t lfs_after_cr_cr = 0;
    std::uint64_t controls = 0;  // control bytes text does not use: not TAB, LF, FF, CR
    std::uint64_t high = 0;      // 0x80 and above
};

struct KernelSet {
    const char* name;
    std::uint32_t needs;  // the cpu::Feature bits the CPU must have
    std::size_t (*drop_pairs)(unsigned char* data, std::size_t size);
    ByteCounts (*count_bytes)(const unsigned char* data, std::size_t size, unsigned char before_last,
                              unsigned char last);
    std::size_t (*find_sync)(const unsigned char* data, std::size_t from, std::size_t to);
};

// Every table built for this processor, fastest first; the last, "portable",
// runs on any CPU.
std::span<const KernelSet> kernel_sets();

bool cpu_runs(const KernelSet& set);

// The first table of kernel_sets() this CPU runs: what the engine uses.
const KernelSet& best_kernel_set();

// The last table, which any CPU runs: the answers every other table must give.
const KernelSet& portable_kernel_set();

// The table called `name` if this CPU runs it, else null: the one way to force
// a choice, for tests and benchmarks.
const KernelSet* kernel_set_named(std::string_view name);

// The plain loop every drop_pairs kernel must agree with byte for byte.
std::size_t drop_pairs_reference(unsigned char* data, std::size_t size);

}  // namespace kelbrin
