// Every table of kernels the CPU runs, not only the one the engine picks: the
// filter's kernel against the reference loop (all alignments, every position
// of a pair relative to the vector blocks, dense and sparse data), the scans
// against the portable ones.
#include "kernels/kernel_set.h"
#include "repair/drop_pairs.h"

#include <gtest/gtest.h>

#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace kelbrin {

// Names a test by its table's name, not its address.
void PrintTo(const KernelSet* set, std::ostream* out)
{
    *out << set->name;
}

namespace {

using Bytes = std::vector<unsigned char>;

// Takes its own copy because the reference loop filters in place. The count it returns is what
// survives, packed at the front, so the resize cuts off the leftover tail.
Bytes by_reference(Bytes bytes)
{
    bytes.resize(drop_pairs_reference(bytes.data(), bytes.size()));
    return bytes;
}

// Runs the kernel on `bytes` placed at `offset` within a larger buffer, so
// that the kernel meets every alignment, and checks that it touched nothing
// outside its range.
Bytes by_kernel(const KernelSet& kernels, const Bytes& bytes, std::size_t offset)
{
    constexpr unsigned char guard = 0xA5;
    // The 64 bytes after the range, and the `offset` bytes before it, hold the guard value. At
    // offset 0 there is nothing in front to check.
    Bytes buffer(offset + bytes.size() + 64, guard);
    std::copy(bytes.begin(), bytes.end(), buffer.begin() + static_cast<std::ptrdiff_t>(offset));
    const std::size_t kept = kernels.drop_pairs(buffer.data() + offset, bytes.size());
    for (std::size_t i = 0; i < offset; ++i)
        EXPECT_EQ(buffer[i], guard) << "wrote before the range at " << i;
    // Starts at the old end of the range, not at `offset + kept`: the bytes between the two are
    // the kernel's to leave in any state, and the result below excludes them.
    for (std::size_t i = offset + bytes.size(); i < buffer.size(); ++i)
        EXPECT_EQ(buffer[i], guard) << "wrote past the range at " << i;
    return Bytes(buffer.begin() + static_cast<std::ptrdiff_t>(offset),
                 buffer.begin() + static_cast<std::ptrdiff_t>(offset + kept));
}

// Bytes drawn from CR, LF and one other value: every combination of
// neighbours turns up.
Bytes crlf_soup(std::size_t size, std::mt19937& generator)
{
    // CR is listed twice, so half the bytes are CR. A CR LF pair then starts at about one position
    // in eight, and runs of CRs before an LF are common.
    static constexpr unsigned char alphabet[] = {'\r', '\n', 'x', '\r'};
    Bytes bytes(size);
    for (unsigned char& byte : bytes)
        byte = alphabet[generator() % 4];
    return bytes;
}

class Kernels : public testing::TestWithParam<const KernelSet*> {
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, so a table's instructions are not
        // executed on a CPU that lacks them.
        if (!cpu_runs(*GetParam()))
            GTEST_SKIP() << "this CPU lacks the " << GetParam()->name << " instructions";
    }
    const KernelSet& kernels() const { return *GetParam(); }
};

TEST_P(Kernels, MatchTheReferenceAtEveryAlignmentAndLength)
{
    std::mt19937 generator(7);
    for (std::size_t size = 0; size <= 200; ++size) {
        const Bytes input = crlf_soup(size, generator);
        const Bytes expected = by_reference(input);
        // 64 consecutive offsets cover each alignment modulo 64, wherever the allocator puts the
        // buffer.
        for (std::size_t offset = 0; offset < 64; ++offset)
            ASSERT_EQ(by_kernel(kernels(), input, offset), expected) << "size " << size << " offset " << offset;
    }
}

TEST_P(Kernels, OnePairAtEveryPosition)
{
    // The sizes end just past a multiple of 64 or well between two. With 129 bytes the last pair
    // has its CR at 127 and its LF at 128, across a 64-byte boundary.
    for (const std::size_t size : {66, 129, 200}) {
        for (std::size_t at = 0; at + 1 < size; ++at) {
            Bytes input(size, 'x');
            input[at] = '\r';
            input[at + 1] = '\n';
            // Built by erasing the one CR, so this expectation does not depend on the reference
            // loop.
            Bytes expected = input;
            expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(at));
            ASSERT_EQ(by_kernel(kernels(), input, 0), expected) << "size " << size << " pair at " << at;
            ASSERT_EQ(by_kernel(kernels(), input, 1), expected) << "size " << size << " pair at " << at;
        }
    }
}

TEST_P(Kernels, CrAtTheEndOfTheRangeIsKept)
{
    // LFs with a single CR at the very end contain no CR LF pair, so the input must come back
    // whole. At size 1 the CR is the entire range.
    for (std::size_t size = 1; size <= 140; ++size) {
        Bytes input(size, '\n');
        input.back() = '\r';
        EXPECT_EQ(by_kernel(kernels(), input, 0), by_reference(input)) << size;
        EXPECT_EQ(by_kernel(kernels(), input, 0).back(), '\r');
    }
}

TEST_P(Kernels, LargeRandomBuffers)
{
    std::mt19937 generator(11);
    // Uniform bytes form a pair about once in 65536 positions, some 16 in this buffer. The dense
    // one below has a pair in every four bytes, 262144 in total.
    Bytes random_like(1 << 20);
    for (unsigned char& byte : random_like)
        byte = static_cast<unsigned char>(generator());
    Bytes dense;
    while (dense.size() < (1 << 20))
        dense.insert(dense.end(), {'a', 'b', '\r', '\n'});
    for (const Bytes& input : {random_like, dense, crlf_soup(1 << 20, generator)})
        EXPECT_TRUE(by_kernel(kernels(), input, 3) == by_reference(input));
}

TEST_P(Kernels, ScansMatchThePortableOnesAtEveryAlignment)
{
    const KernelSet& plain = portable_kernel_set();
    std::mt19937 generator(11);
    // A small alphabet makes the sequences the scans look for frequent. 0x1F and 0x20 lie on
    // either side of the ASCII control limit, 0x7F and 0x80 on either side of the high bit.
    static constexpr unsigned char alphabet[] = {'\r', '\n', 0xFF, 0xE0, 0xFB, 'x', 0x90, 0x44, 0xF3, 0x0C,
                                                 0xF0, 0x00, 0x1F, 0x20, 0x7F, 0x80, '\t', '\f', 0x1B, 0xE2};
    // Must hold the furthest range read: start 69 plus size 2000 is 2069.
    Bytes bytes(3000);
    for (unsigned char& byte : bytes)
        byte = alphabet[generator() % std::size(alphabet)];
    for (std::size_t from = 0; from < 70; ++from) {
        // Zero, and lengths around 16, 32 and 64, where a vector loop would hand over to its
        // remainder.
        for (const std::size_t size : {0, 1, 2, 3, 15, 16, 17, 18, 31, 32, 33, 34, 63, 64, 65, 66, 130, 2000}) {
            // Passed as an argument whatever byte really stands before `from`, so both cases are
            // tried on the same range.
            for (const unsigned char before : {'\r', 'x'}) {
                const ByteCounts expected = plain.count_bytes(bytes.data() + from, size, before, '\r');
                const ByteCounts counts = kernels().count_bytes(bytes.data() + from, size, before, '\r');
                ASSERT_EQ(counts.lfs, expected.lfs) << from << " " << size;
                ASSERT_EQ(counts.crs, expected.crs) << from << " " << size;
                ASSERT_EQ(counts.lfs_after_cr, expected.lfs_after_cr) << from << " " << size;
                ASSERT_EQ(counts.lfs_after_cr_cr, expected.lfs_after_cr_cr) << from << " " << size;
                ASSERT_EQ(counts.controls, expected.controls) << from << " " << size;
                ASSERT_EQ(counts.high, expected.high) << from << " " << size;
            }
            // The portable scan drives the loop, resuming one past each hit, so the kernel is
            // compared from each of those starting points. A result at the end of the range stops
            // it.
            for (std::size_t at = from; at < from + size; at = plain.find_sync(bytes.data(), at, from + size) + 1)
                ASSERT_EQ(kernels().find_sync(bytes.data(), at, from + size),
                          plain.find_sync(bytes.data(), at, from + size))
                    << from << " " << size << " " << at;
        }
    }
}

// A 32-bit CRC register after `bytes`, a bit at a time (`poly` without its
// x^32; reflected: both the bits and the polynomial taken from the other end).
std::uint32_t crc_bit_by_bit(std::uint32_t poly, bool reflected, std::uint32_t reg, const unsigned char* bytes,
                             std::size_t size)
{
    std::uint32_t reflected_poly = 0;
    for (int b = 0; b < 32; ++b)
        reflected_poly |= ((poly >> b) & 1u) << (31 - b);
    for (std::size_t k = 0; k < size; ++k) {
        if (reflected) {
            reg ^= bytes[k];
            for (int i = 0; i < 8; ++i)
                reg = (reg & 1u) ? (reg >> 1) ^ reflected_poly : reg >> 1;
        } else {
            reg ^= std::uint32_t{bytes[k]} << 24;
            for (int i = 0; i < 8; ++i)
                reg = (reg & 0x80000000u) ? (reg << 1) ^ poly : reg << 1;
        }
    }
    return reg;
}

// The CRCs of the formats: zlib's and Ogg's CRC-32, FLAC's CRC-16 and
// CRC-8 shifted to the top of 32 bits, and LAME's reflected CRC-16 as 32
// bits with its polynomial times x^16; every size the fold takes up to a
// few steps of its 64-byte loop, from registers with every bit in play.
TEST_P(Kernels, CrcFoldTakesARegisterWhereTheBitsDo)
{
    if (!kernels().crc_fold)
        GTEST_SKIP() << kernels().name << " has no CRC fold: the CRC uses its tables";
    struct Model {
        std::uint32_t poly;
        bool reflected;
    };
    const Model models[] = {{0x04C11DB7u, true}, {0x04C11DB7u, false}, {0x8005u << 16, false}, {0x07u << 24, false},
                            {0x8005u << 16, true}};
    std::mt19937 generator(5);
    Bytes bytes(5001);
    for (unsigned char& byte : bytes)
        byte = static_cast<unsigned char>(generator());
    for (const Model& model : models) {
        const CrcFoldKeys keys = crc_fold_keys((std::uint64_t{1} << 32) | model.poly, model.reflected);
        for (const std::uint32_t start : {0u, 0xFFFFFFFFu, 0x89ABCDEFu})
            for (std::size_t size = 64; size <= bytes.size(); size += 16) {
                unsigned char residue[16];
                kernels().crc_fold(keys, start, bytes.data() + 1, size, residue);
                ASSERT_EQ(crc_bit_by_bit(model.poly, model.reflected, 0, residue, 16),
                          crc_bit_by_bit(model.poly, model.reflected, start, bytes.data() + 1, size))
                    << std::hex << model.poly << (model.reflected ? " reflected, " : ", ") << std::dec << size
                    << " bytes";
            }
    }
}

std::vector<const KernelSet*> every_kernel_set()
{
    std::vector<const KernelSet*> sets;
    // The tests keep these addresses, so the tables must outlive this vector. Tables the CPU
    // cannot run are included, and show up as skipped tests.
    for (const KernelSet& set : kernel_sets())
        sets.push_back(&set);
    return sets;
}

// The table's name becomes part of the test's name, so it must be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(EveryInstructionSet, Kernels, testing::ValuesIn(every_kernel_set()),
                         [](const auto& info) { return std::string(info.param->name); });

TEST(Dispatch, PicksTheFirstTableTheCpuRuns)
{
    const KernelSet& best = best_kernel_set();
    EXPECT_TRUE(cpu_runs(best));
    // The order of the tables is the order of preference: the first that runs must be the one
    // picked, compared by address.
    for (const KernelSet& set : kernel_sets()) {
        if (cpu_runs(set)) {
            EXPECT_EQ(&best, &set) << best.name << " picked before " << set.name;
            break;
        }
    }
    EXPECT_EQ(kernel_set_named(best.name), &best);
    EXPECT_EQ(kernel_set_named("portable"), &portable_kernel_set());
    EXPECT_EQ(kernel_set_named("no such set"), nullptr);
    // Lookup by name gives null for a table that exists but that this CPU cannot run.
    for (const KernelSet& set : kernel_sets())
        EXPECT_EQ(kernel_set_named(set.name) != nullptr, cpu_runs(set)) << set.name;
    // Seven bytes become five. Of CR CR LF only the CR next to the LF goes; the CR LF this leaves
    // is not filtered again.
    Bytes input = {'a', '\r', '\n', 'b', '\r', '\r', '\n'};
    input.resize(drop_pairs(input.data(), input.size()));
    EXPECT_EQ(input, (Bytes{'a', '\n', 'b', '\r', '\n'}));
}

}  // namespace
}  // namespace kelbrin
