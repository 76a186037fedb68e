#pragma once
// MP4, M4A and QuickTime files (ISO base media): located, not restored. A
// file is a tree of boxes, each with its size: where CRs were lost, a box's
// size carries its end past the next box's header by as many bytes (or
// past the end of its parent or of the file). The shift back at which the
// next header reads, and the box after it leads on, is what the box lost;
// a container that lost bytes is walked the same way, so the innermost box
// that came up short is named ("moov/udta/meta/ilst box"). Sample data
// inside mdat is not checked: a loss there is told by the boxes after it,
// or by the file ending early.

#include "formats/common/format_result.h"

#include <cstddef>
#include <span>

namespace kelbrin::formats::mp4 {

bool recognises(std::span<const unsigned char> head);

// The boxes that came up short and by how many bytes (verdict located),
// or not_recognised when the structure shows no loss.
FormatResult locate(std::span<const unsigned char> bytes);

// Bytes a box may come up short and still be placed, at most (a last box
// whose end the file no longer reaches may have lost more).
inline constexpr std::size_t max_shortfall = 4096;
// Boxes inside boxes walked, at most.
inline constexpr std::size_t max_depth = 12;

}  // namespace kelbrin::formats::mp4
