#include "line_endings.h"

#include "scan.h"

#include <array>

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
    count_rare_pairs(data, size);
    if (counts_.bytes == size) {
        counts_.first_bytes[0] = data[0];
        counts_.first_bytes[1] = size >= 2 ? data[1] : 0;
    } else if (counts_.bytes == size + 1) {
        counts_.first_bytes[1] = data[0];
    }
    counts_.last_bytes[0] = size >= 2 ? data[size - 2] : last_;
    counts_.last_bytes[1] = data[size - 1];
    before_last_ = size >= 2 ? data[size - 2] : last_;
    last_ = data[size - 1];
}

// One pass with a table: most bytes are none of those looked at, and the
// branch on them is rarely taken.
void LineEndingCounter::count_rare_pairs(const unsigned char* data, std::size_t size)
{
    static constexpr auto watched = [] {
        std::array<unsigned char, 256> table{};
        for (const int byte : {0x0C, 0x0D, 0x0E, 0x19, 0x1A, 0x1B})
            table[static_cast<std::size_t>(byte)] = 1;
        return table;
    }();
    unsigned char before_previous = before_last_;
    unsigned char previous = last_;
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned char byte = data[i];
        if (watched[previous] | watched[byte]) [[unlikely]] {
            const bool beside = previous == 0x0C || previous == 0x0E;
            if (byte == 0) {
                counts_.cr_nul_pairs += previous == 0x0D;
                counts_.beside_cr_nul_pairs += beside;
            } else if (byte == '\n') {
                counts_.beside_cr_lf_pairs += beside;
                counts_.beside_cr_crlf += previous == 0x0D && (before_previous == 0x0C || before_previous == 0x0E);
            }
            counts_.beside_cr += byte == 0x0C || byte == 0x0E;
            counts_.ctrl_zs += byte == 0x1A;
            counts_.beside_ctrl_z += byte == 0x19 || byte == 0x1B;
        }
        before_previous = previous;
        previous = byte;
    }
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
