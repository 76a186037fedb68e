#include "line_endings.h"

#include "scan.h"

#include <cmath>

namespace kelbrin {

void LineEndingCounter::add(const unsigned char* data, std::size_t size)
{
    if (size == 0)
        return;
    const ByteCounts block = count_bytes(data, size, before_last_, last_);
    counts_.lfs += block.lfs;
    counts_.crs += block.crs;
    counts_.crlf_pairs += block.lfs_after_cr;
    counts_.lfs_after_cr_cr += block.lfs_after_cr_cr;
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
