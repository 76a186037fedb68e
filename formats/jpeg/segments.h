#pragma once
// A JPEG file of its own: located, not restored. Each marker segment gives
// its length, so one that lost CRs ends short of the next marker by as
// many bytes (no more than the LFs it holds); the entropy-coded data after
// a scan header has no length, and is not checked here.

#include "formats/common/format_result.h"

#include <span>

namespace kelbrin::formats::jpeg {

bool recognises(std::span<const unsigned char> head);

// The segments that came up short and by how many bytes (verdict located),
// or not_recognised when the structure shows no loss.
FormatResult locate(std::span<const unsigned char> bytes);

}  // namespace kelbrin::formats::jpeg
