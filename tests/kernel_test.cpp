// Every kernel of the filter against the reference loop: all alignments, every
// position of a pair relative to the vector blocks, dense and sparse data.
#include "repair/drop_pairs.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kelbrin {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes by_reference(Bytes bytes)
{
    bytes.resize(drop_pairs_with(Kernel::reference, bytes.data(), bytes.size()));
    return bytes;
}

// Runs the kernel on `bytes` placed at `offset` within a larger buffer, so
// that the kernel meets every alignment, and checks that it touched nothing
// outside its range.
Bytes by_kernel(Kernel kernel, const Bytes& bytes, std::size_t offset)
{
    constexpr unsigned char guard = 0xA5;
    Bytes buffer(offset + bytes.size() + 64, guard);
    std::copy(bytes.begin(), bytes.end(), buffer.begin() + static_cast<std::ptrdiff_t>(offset));
    const std::size_t kept = drop_pairs_with(kernel, buffer.data() + offset, bytes.size());
    for (std::size_t i = 0; i < offset; ++i)
        EXPECT_EQ(buffer[i], guard) << "wrote before the range at " << i;
    for (std::size_t i = offset + bytes.size(); i < buffer.size(); ++i)
        EXPECT_EQ(buffer[i], guard) << "wrote past the range at " << i;
    return Bytes(buffer.begin() + static_cast<std::ptrdiff_t>(offset),
                 buffer.begin() + static_cast<std::ptrdiff_t>(offset + kept));
}

// Bytes drawn from CR, LF and one other value: every combination of
// neighbours turns up.
Bytes crlf_soup(std::size_t size, std::mt19937& generator)
{
    static constexpr unsigned char alphabet[] = {'\r', '\n', 'x', '\r'};
    Bytes bytes(size);
    for (unsigned char& byte : bytes)
        byte = alphabet[generator() % 4];
    return bytes;
}

class Kernels : public testing::TestWithParam<Kernel> {
protected:
    void SetUp() override
    {
        if (!kernel_supported(GetParam()))
            GTEST_SKIP() << "this CPU lacks the " << kernel_name(GetParam()) << " instructions";
    }
};

TEST_P(Kernels, MatchTheReferenceAtEveryAlignmentAndLength)
{
    std::mt19937 generator(7);
    for (std::size_t size = 0; size <= 200; ++size) {
        const Bytes input = crlf_soup(size, generator);
        const Bytes expected = by_reference(input);
        for (std::size_t offset = 0; offset < 64; ++offset)
            ASSERT_EQ(by_kernel(GetParam(), input, offset), expected) << "size " << size << " offset " << offset;
    }
}

TEST_P(Kernels, OnePairAtEveryPosition)
{
    for (const std::size_t size : {66, 129, 200}) {
        for (std::size_t at = 0; at + 1 < size; ++at) {
            Bytes input(size, 'x');
            input[at] = '\r';
            input[at + 1] = '\n';
            Bytes expected = input;
            expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(at));
            ASSERT_EQ(by_kernel(GetParam(), input, 0), expected) << "size " << size << " pair at " << at;
            ASSERT_EQ(by_kernel(GetParam(), input, 1), expected) << "size " << size << " pair at " << at;
        }
    }
}

TEST_P(Kernels, CrAtTheEndOfTheRangeIsKept)
{
    for (std::size_t size = 1; size <= 140; ++size) {
        Bytes input(size, '\n');
        input.back() = '\r';
        EXPECT_EQ(by_kernel(GetParam(), input, 0), by_reference(input)) << size;
        EXPECT_EQ(by_kernel(GetParam(), input, 0).back(), '\r');
    }
}

TEST_P(Kernels, LargeRandomBuffers)
{
    std::mt19937 generator(11);
    Bytes random_like(1 << 20);
    for (unsigned char& byte : random_like)
        byte = static_cast<unsigned char>(generator());
    Bytes dense;
    while (dense.size() < (1 << 20))
        dense.insert(dense.end(), {'a', 'b', '\r', '\n'});
    for (const Bytes& input : {random_like, dense, crlf_soup(1 << 20, generator)})
        EXPECT_TRUE(by_kernel(GetParam(), input, 3) == by_reference(input));
}

INSTANTIATE_TEST_SUITE_P(Filter, Kernels,
                         testing::Values(Kernel::portable, Kernel::sse2, Kernel::avx2, Kernel::avx512),
                         [](const auto& info) { return std::string(kernel_name(info.param)); });

TEST(Dispatch, PicksTheFastestSupportedKernel)
{
    const Kernel fastest = fastest_kernel();
    EXPECT_TRUE(kernel_supported(fastest));
    for (const Kernel kernel : {Kernel::avx512, Kernel::avx2, Kernel::sse2}) {
        if (kernel_supported(kernel)) {
            EXPECT_EQ(fastest, kernel);
            break;
        }
    }
    Bytes input = {'a', '\r', '\n', 'b', '\r', '\r', '\n'};
    input.resize(drop_pairs(input.data(), input.size()));
    EXPECT_EQ(input, (Bytes{'a', '\n', 'b', '\r', '\n'}));
}

}  // namespace
}  // namespace kelbrin
