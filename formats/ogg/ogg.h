#pragma once
// Ogg: pages, each a 27-byte header, a segment table and a body whose
// length the table gives, with a CRC-32 (Ogg's, bits not reflected) over
// the whole page. A page that lost CRs ends short of where its table says:
// the next page's capture pattern shows by how many bytes, the page's CRC
// where the CRs go back, in the body or in the header itself.

#include "formats/common/cr_search.h"
#include "formats/common/format_result.h"

#include <span>

namespace kelbrin::formats::ogg {

bool recognises(std::span<const unsigned char> head);

// Whole, or which pages are short by how many bytes; searches nothing.
FormatResult verify(std::span<const unsigned char> bytes);

// As verify, and puts back the CRs of each short page where its CRC fits.
FormatResult restore(std::span<const unsigned char> bytes, const SearchCaps& caps = {});

}  // namespace kelbrin::formats::ogg
