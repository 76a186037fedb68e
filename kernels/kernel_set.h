#pragma once

// The vector kernels of the engine: for each instruction set, one table of
// the functions written for it, and the one choice among them.
//
//   drop_pairs   removes the CR of each CR LF pair in place (repair/drop_pairs.h)
//   count_bytes  counts LFs, CRs, CR LF, CR CR LF, control and high bytes (analysis/scan.h)
//   find_sync    finds the next place an MPEG audio frame header could start
//   crc_fold     folds a CRC's data 64 bytes at a time (formats/common/crc.h);
//                a table without one leaves it null and the CRC uses its tables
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

// What a CRC fold needs to know of the CRC: the remainders of x^d and
// x^(d+64) modulo its polynomial for the distances d = 128, 256, 384, 512
// (by[d / 128 - 1]), in the bit order the fold works in.
struct CrcFoldKeys {
    bool reflected = false;  // bits taken least significant first (zlib's CRC-32)
    std::uint64_t by[4][2] = {};
};

// The keys of the CRC whose polynomial is `modulus` (33 bits, x^32 set: a
// narrower CRC taken most significant bit first is worked on shifted to
// the top of 32 bits, its polynomial times x^(32 - width)).
CrcFoldKeys crc_fold_keys(std::uint64_t modulus, bool reflected);

struct KernelSet {
    const char* name;
    std::uint32_t needs;  // the cpu::Feature bits the CPU must have
    std::size_t (*drop_pairs)(unsigned char* data, std::size_t size);
    ByteCounts (*count_bytes)(const unsigned char* data, std::size_t size, unsigned char before_last,
                              unsigned char last);
    std::size_t (*find_sync)(const unsigned char* data, std::size_t from, std::size_t to);
    // Folds `data` (`size` a multiple of 16, at least 64), the register `reg`
    // (shifted to the top of 32 bits where the CRC is narrower) xored into
    // its first four bytes, into 16 bytes `residue` that take a register of
    // zero to the register `data` takes `reg` to.
    void (*crc_fold)(const CrcFoldKeys& keys, std::uint32_t reg, const unsigned char* data, std::size_t size,
                     unsigned char* residue);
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
