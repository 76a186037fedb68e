#pragma once
// TrueType and OpenType fonts (sfnt): located, not restored. The table
// directory gives each table's offset, length and checksum: where CRs were
// lost, a table's checksum matches that many bytes before its offset, so
// the growth of that shortfall from one table to the next names the table
// that lost bytes and how many; a table whose checksum matches nowhere near
// lost bytes inside itself (as many as the next table shows). CRs lost in
// the directory itself are named as such. A font collection (ttcf) is read
// through each of its fonts' directories; a WOFF file's tables are checked
// as they were before WOFF deflated them, and its header's file length
// shows bytes lost after the last table.

#include "formats/common/format_result.h"

#include <span>

namespace kelbrin::formats::font {

bool recognises(std::span<const unsigned char> head);

// The tables that came up short and by how many bytes (verdict located),
// or not_recognised when the structure shows no loss.
FormatResult locate(std::span<const unsigned char> bytes);

// Bytes a table may be found before its offset, at most.
inline constexpr std::size_t max_shortfall = 4096;

}  // namespace kelbrin::formats::font
