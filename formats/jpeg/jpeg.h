#pragma once
// JPEG pictures (an embedded cover, or a file of their own) that lost CRs.
// Marker segments carry their lengths, so a CR lost inside one is found by
// the length; in entropy-coded data a lost byte shifts every later bit, so
// the decode turns to garbage right after it: the lost CRs are found one at
// a time, in order, each where putting it back keeps the decode clean and
// the picture smooth across its 8x8 block edges.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kelbrin::formats::jpeg {

struct Placement {
    bool found = false;    // a placement was made (false: cannot tell)
    bool decided = false;  // the structure proves it (one candidate left); false: a ranked guess
    // Positions (in `picture`) of LFs that get a CR back, ascending. Not
    // found, those placed before the picture could be followed no further
    // (each where the decode made sense again), fewer than lost or none: a
    // start for a guess.
    std::vector<std::size_t> restore_before;
};

// The decoding a placement may spend, in passes over the picture's blocks,
// unless the caller allows fewer.
inline constexpr std::uint64_t most_decode_passes = 24;

// `picture`: a JPEG (from FF D8) as the plain repair left it, which lost
// exactly `lost` CRs, each from before an LF that is still there. A
// placement is given only when the picture, so restored, decodes cleanly
// to its exact end. Time: a small multiple of decoding the picture
// `passes` times (at most most_decode_passes), whatever `lost`; memory:
// bounded by the picture's size (and pictures of more than 4 Mi pixels
// are not decoded).
Placement place_lost_crs(std::span<const unsigned char> picture, std::size_t lost,
                         std::uint64_t passes = most_decode_passes);

// Whether this build can place CRs in JPEG pictures (built with libjpeg).
bool built_in();

}  // namespace kelbrin::formats::jpeg
