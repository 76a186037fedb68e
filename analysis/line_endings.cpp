#include "line_endings.h"

#include "scan.h"

namespace kelbrin {

void LineEndingCounter::add(const unsigned char* data, std::size_t size)
{
    if (size == 0)
        return;
    const ByteCounts block = count_bytes(data, size, before_last_, last_);
    counts_.bytes += size;
    counts_.lfs += block.lfs;
    counts_.crs += block.crs;
    counts_.crlf_pairs += block.lfs_after_cr;
    counts_.lfs_after_cr_cr += block.lfs_after_cr_cr;
    counts_.controls += block.controls;
    counts_.high += block.high;
    before_last_ = size >= 2 ? data[size - 2] : last_;
    last_ = data[size - 1];
}

bool looks_like_text(const LineEndingCounts& counts)
{
    return counts.bytes > 0 && counts.controls * 200 <= counts.bytes && counts.high * 4 <= counts.bytes * 3;
}

bool looks_random(const LineEndingCounts& counts)
{
    // Among random bytes 29 in 256 are such control bytes and half are high.
    if (counts.bytes < 256)
        return false;
    const double controls = static_cast<double>(counts.controls) / static_cast<double>(counts.bytes);
    const double high = static_cast<double>(counts.high) / static_cast<double>(counts.bytes);
    return controls > 0.06 && controls < 0.18 && high > 0.35 && high < 0.65;
}

}  // namespace kelbrin
