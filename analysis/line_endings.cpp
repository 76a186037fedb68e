#include "analysis/line_endings.h"

#include "analysis/scan.h"

#include <iterator>

#include <cstring>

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

namespace {

bool beside_cr(unsigned char byte)
{
    return byte == 0x0C || byte == 0x0E;
}

// The counts of count_rare_pairs, `width` positions at a time, for the
// positions from `at` on that have a byte after them; returns where it
// stopped. Each count is kept per lane (a mask of -1 taken away adds one)
// and summed before a lane can overflow.
typedef unsigned char Bytes16 __attribute__((vector_size(16)));
typedef signed char Mask16 __attribute__((vector_size(16)));
typedef unsigned char Bytes32 __attribute__((vector_size(32)));
typedef signed char Mask32 __attribute__((vector_size(32)));

template <typename Bytes, typename Mask>
[[gnu::always_inline]] inline std::size_t count_wide(const unsigned char* data, std::size_t size, std::size_t at,
                                                     LineEndingCounts& counts)
{
    constexpr std::size_t width = sizeof(Bytes);
    std::uint64_t* const totals[] = {&counts.beside_cr,           &counts.ctrl_zs,
                                     &counts.beside_ctrl_z,       &counts.cr_nul_pairs,
                                     &counts.beside_cr_nul_pairs, &counts.beside_cr_lf_pairs,
                                     &counts.beside_cr_crlf};
    constexpr std::size_t kinds = std::size(totals);
    Mask lanes[kinds] = {};
    const auto flush = [&] {
        for (std::size_t k = 0; k < kinds; ++k) {
            for (std::size_t i = 0; i < width; ++i)
                *totals[k] += static_cast<unsigned char>(lanes[k][i]);
            lanes[k] = Mask{};
        }
    };
    int rounds = 0;
    for (; at + width + 1 <= size; at += width) {
        Bytes bytes;
        Bytes before;
        Bytes after;
        std::memcpy(&bytes, data + at, width);
        std::memcpy(&before, data + at - 1, width);
        std::memcpy(&after, data + at + 1, width);
        // x | 2 is 0x0E for 0x0C and 0x0E only, 0x1B for 0x19 and 0x1B only.
        const Mask beside = (bytes | 2) == 0x0E;
        const Mask beside_before = (before | 2) == 0x0E;
        const Mask cr = bytes == 0x0D;
        const Mask nul_after = after == 0;
        const Mask lf_after = after == '\n';
        lanes[0] -= beside;
        lanes[1] -= bytes == 0x1A;
        lanes[2] -= (bytes | 2) == 0x1B;
        lanes[3] -= cr & nul_after;
        lanes[4] -= beside & nul_after;
        lanes[5] -= beside & lf_after;
        lanes[6] -= cr & lf_after & beside_before;
        if (++rounds == 255) {
            flush();
            rounds = 0;
        }
    }
    flush();
    return at;
}

#if defined(__x86_64__) && defined(__GNUC__)
[[gnu::target("avx2")]] std::size_t count_wide_avx2(const unsigned char* data, std::size_t size, std::size_t at,
                                                     LineEndingCounts& counts)
{
    return count_wide<Bytes32, Mask32>(data, size, at, counts);
}
#endif

// The widest the CPU has; the positions from `at` (at least 1) on.
std::size_t count_wide_kernel(const unsigned char* data, std::size_t size, std::size_t at, LineEndingCounts& counts)
{
#if defined(__x86_64__) && defined(__GNUC__)
    static const bool avx2 = __builtin_cpu_supports("avx2");
    if (avx2)
        return count_wide_avx2(data, size, at, counts);
#endif
    return count_wide<Bytes16, Mask16>(data, size, at, counts);
}

}  // namespace

// The pairs and triples a byte 0x0C to 0x0E starts, and the bytes watched,
// sixteen positions at a time where the CPU has SSE2 (every x86-64 does).
void LineEndingCounter::count_rare_pairs(const unsigned char* data, std::size_t size)
{
    // What the last bytes of the block before start and this block ends.
    if (last_ == 0x0D || beside_cr(last_)) {
        const unsigned char next = data[0];
        counts_.cr_nul_pairs += last_ == 0x0D && next == 0;
        counts_.beside_cr_nul_pairs += beside_cr(last_) && next == 0;
        counts_.beside_cr_lf_pairs += beside_cr(last_) && next == '\n';
        counts_.beside_cr_crlf += last_ == 0x0D && next == '\n' && beside_cr(before_last_);
    }
    count_watched_at(data, size, 0);
    for (std::size_t at = count_wide_kernel(data, size, 1, counts_); at < size; ++at)
        count_watched_at(data, size, at);
}

void LineEndingCounter::count_watched_at(const unsigned char* data, std::size_t size, std::size_t at)
{
    const unsigned char byte = data[at];
    if (byte < 0x0C || byte > 0x1B || (byte > 0x0E && byte < 0x19))
        return;
    counts_.beside_cr += beside_cr(byte);
    counts_.ctrl_zs += byte == 0x1A;
    counts_.beside_ctrl_z += byte == 0x19 || byte == 0x1B;
    if (at + 1 == size)  // its pairs wait for the next block
        return;
    const unsigned char next = data[at + 1];
    if (byte == 0x0D) {
        counts_.cr_nul_pairs += next == 0;
        const unsigned char before = at > 0 ? data[at - 1] : last_;
        counts_.beside_cr_crlf += next == '\n' && beside_cr(before);
    } else if (beside_cr(byte)) {
        counts_.beside_cr_nul_pairs += next == 0;
        counts_.beside_cr_lf_pairs += next == '\n';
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
