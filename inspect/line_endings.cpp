#include "line_endings.h"

#include <cmath>

namespace kelbrin {

namespace {

constexpr unsigned char CR = 0x0D;
constexpr unsigned char LF = 0x0A;

struct BlockCounts {
    std::uint64_t lfs = 0, crs = 0, pairs = 0, twice = 0;
};

// Branch-free sums over the block, which the compiler turns into vector code
// for each CPU family (the best is chosen at run time). Bytes at i - 1 and
// i - 2 come from `previous` for the first two positions.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("arch=x86-64-v4", "arch=x86-64-v3", "default")))
#endif
BlockCounts count_block(const unsigned char* data, std::size_t size, unsigned char before_last, unsigned char last)
{
    BlockCounts counts;
    const std::size_t head = size < 2 ? size : 2;
    for (std::size_t i = 0; i < head; ++i) {
        const unsigned char one_back = i == 0 ? last : data[i - 1];
        const unsigned char two_back = i == 0 ? before_last : (i == 1 ? last : data[i - 2]);
        const bool lf = data[i] == LF;
        counts.lfs += lf;
        counts.crs += data[i] == CR;
        counts.pairs += lf && one_back == CR;
        counts.twice += lf && one_back == CR && two_back == CR;
    }
    // Eight-bit lanes overflow after 255 steps: sum in rounds of at most 255.
    for (std::size_t start = head; start < size;) {
        const std::size_t end = start + 255 < size ? start + 255 : size;
        std::uint8_t lfs = 0, crs = 0, pairs = 0, twice = 0;
        for (std::size_t i = start; i < end; ++i) {
            const std::uint8_t lf = data[i] == LF;
            const std::uint8_t cr1 = data[i - 1] == CR;
            const std::uint8_t cr2 = data[i - 2] == CR;
            lfs += lf;
            crs += data[i] == CR;
            pairs += lf & cr1;
            twice += lf & cr1 & cr2;
        }
        counts.lfs += lfs;
        counts.crs += crs;
        counts.pairs += pairs;
        counts.twice += twice;
        start = end;
    }
    return counts;
}

}  // namespace

void LineEndingCounter::add(const unsigned char* data, std::size_t size)
{
    if (size == 0)
        return;
    const BlockCounts block = count_block(data, size, before_last_, last_);
    counts_.lfs += block.lfs;
    counts_.crs += block.crs;
    counts_.crlf_pairs += block.pairs;
    counts_.lfs_after_cr_cr += block.twice;
    before_last_ = size >= 2 ? data[size - 2] : last_;
    last_ = data[size - 1];
}

Judgement judge(const LineEndingCounts& counts)
{
    if (counts.lfs == 0)
        return {Verdict::nothing_to_repair, 0};
    if (counts.bare_lfs() > 0)
        return {Verdict::not_cooked, 0};
    // Every LF follows a CR: by chance, each does so once in 256 (once in
    // 65,536 for CR CR).
    const bool twice = counts.lfs_after_cr_cr == counts.lfs;
    const double per_lf = twice ? 65536.0 : 256.0;
    return {twice ? Verdict::cooked_twice : Verdict::cooked,
            std::pow(per_lf, static_cast<double>(counts.lfs))};
}

}  // namespace kelbrin
