#pragma once
// Lost CRs inside raw deflate data (a ZIP member, a gzip member). Deflate
// does not notice a misplaced CR: a wrong placement usually inflates to the
// end without an error, and only the final size and CRC-32 tell. So each
// placement is inflated, in branches: the data up to a candidate LF once,
// shared by every branch after it (an inflater copied there). A branch
// stops where inflate fails, or where, at a block's end, it stands where
// one inflated before stood (the same byte and bit of the data): from there
// both make the same symbols. With the same 32 KiB window they make the
// same bytes; with another, the bytes differ only where copies reach back
// into the window, and a path inflated by our own decoder
// (`traced_inflate.h`), which knows every copy, gives what that does to the
// CRC-32 of the rest. Either way the CRC-32 and length of every way through
// the branch follow from the other's (CRC-32 being linear), the last CR's
// ways matched by a table. The work draws on a budget and says when that
// stopped it.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kelbrin::formats {

// What the inflated data must come to.
struct DeflateTarget {
    std::uint64_t size = 0;     // bytes inflated
    bool size_mod_2_32 = false;  // `size` is only the low 32 bits of it (gzip's ISIZE)
    std::uint32_t crc = 0;       // their CRC-32
};

struct DeflatePlacement {
    // The placements (positions in the data of the LFs that get a CR back,
    // ascending) that inflate to the target, ending exactly at the data's
    // end: none, one, or two (more than one fits: not decided).
    std::vector<std::vector<std::size_t>> fits;
    bool capped = false;  // the budget ran out before every way was tried
};

// Inflating costs the budget a unit per byte fed and per 16 bytes produced
// (a deflate bomb's output is paid for too).
inline constexpr std::uint64_t output_bytes_per_unit = 16;

// Every way to put `lost` CRs back before the LFs of raw deflate `data` so
// that it inflates to `target`; draws on `budget`. With lost 0, the data
// as it is.
DeflatePlacement place_in_deflate(std::span<const unsigned char> data, std::size_t lost, const DeflateTarget& target,
                                  std::uint64_t& budget);

}  // namespace kelbrin::formats
