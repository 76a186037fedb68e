#pragma once
// Windows programs and libraries (PE/COFF: .exe, .dll): located, not
// restored. The headers pin a few things to file offsets: the PE signature
// (at the offset the DOS header gives), each section's raw data (at its
// pointer, after the zeros that pad the one before it), the certificate
// table (at the offset its directory entry gives) and the end of the last
// of them. Where CRs were lost, each is found that many bytes before its
// offset, so the growth of that shortfall from one landmark to the next
// names what lies between them ("DOS stub", ".rdata section") and the
// bytes it lost. A nonzero header checksum that holds makes the file whole.

#include "formats/common/format_result.h"

#include <cstddef>
#include <span>

namespace kelbrin::formats::pe {

// "MZ": two bytes, so asked after every other format.
bool recognises(std::span<const unsigned char> head);

// The parts that came up short and by how many bytes (verdict located),
// whole when the header checksum is set and holds, or not_recognised.
FormatResult locate(std::span<const unsigned char> bytes);

// The CR LF pairs of the DOS stub (before the offset of the PE signature)
// in `head`: the locator starts after them.
std::size_t stub_crlf_pairs(std::span<const unsigned char> head);

// Bytes a landmark may be found before its offset, past the last one's shortfall, at most.
inline constexpr std::size_t max_shortfall = 4096;
// Sections read, at most (the loader's own limit).
inline constexpr std::size_t max_sections = 96;

}  // namespace kelbrin::formats::pe
