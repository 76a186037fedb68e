#pragma once
// PDF: located, not restored. The cross-reference table gives the byte
// offset of every object, and `startxref` that of the table itself: where
// CRs were lost, each object is found that many bytes before its offset,
// so the growth of that shortfall from one object to the next names the
// object that lost bytes and how many. (Where they go inside it is not
// told: a content stream's /Length would say which stream, not which LF.)
// Tables of incremental updates are read too; a cross-reference stream
// (PDF 1.5) only locates the total shortfall.

#include "formats/common/format_result.h"

#include <span>

namespace kelbrin::formats::pdf {

bool recognises(std::span<const unsigned char> head);

// The objects that came up short and by how many bytes (verdict
// not_restored), or not_recognised when the structure shows no loss (the
// verdicts decide such a file by its line endings).
FormatResult locate(std::span<const unsigned char> bytes);

}  // namespace kelbrin::formats::pdf
