#pragma once
// FLAC: "fLaC", metadata blocks with lengths, then frames: a sync code, a
// header with its CRC-8, subframes, and a CRC-16 over the whole frame.
// Frames carry no length; a frame ends where the next frame's sync and
// header (its CRC-8 right) begin. A frame whose CRC-16 fails lost CRs: the
// search places them by the CRC-16, and each fit is confirmed by decoding
// the frame's subframes, which must end exactly at its CRC-16 (a CRC-16
// alone fits by chance: two false fits in 168 MB were measured).
//
// The decoding is this layer's own: a check that every subframe, residual
// partition and Rice code is well formed and fills the frame to the bit,
// not a decoder of samples. libFLAC decodes streams, not one frame given
// on its own, and is not packaged for the Windows build.

#include "formats/common/cr_search.h"
#include "formats/common/format_result.h"

#include <span>

namespace kelbrin::formats::flac {

bool recognises(std::span<const unsigned char> head);

// Whole, or which metadata blocks are short (by how many bytes) and which
// frames fail their CRC-16 (frames carry no length: their short_by is 0,
// the loss is known only once restored). Searches nothing.
FormatResult verify(std::span<const unsigned char> bytes);

FormatResult restore(std::span<const unsigned char> bytes, const SearchCaps& caps = {});

// The frame (header, subframes, CRC-16 included) decodes to its last bit;
// `bits_per_sample` from STREAMINFO, for a header that refers to it.
bool frame_decodes(std::span<const unsigned char> frame, unsigned bits_per_sample);

}  // namespace kelbrin::formats::flac
