#pragma once
// PNG: a signature, then chunks (length, type, data, CRC-32 of type and
// data). A chunk that lost CRs ends short of where its length says: the
// next chunk's type shows by how many bytes, the chunk's CRC-32 where the
// CRs go back, and the image data (inflated, its Adler-32 and the filter
// byte of every row) confirms the whole. A length, type or CRC field that
// lost a CR itself is tried too.

#include "formats/common/cr_search.h"
#include "formats/common/format_result.h"

#include <span>

namespace kelbrin::formats::png {

// The start of a PNG, as it is or as text-mode handling and the plain
// repair leave it: needs the first 8 bytes.
bool recognises(std::span<const unsigned char> head);

// `bytes`, a whole file after the plain repair (or as it is): whole, or
// which chunks are short by how many bytes. Searches nothing; cheap.
FormatResult verify(std::span<const unsigned char> bytes);

// As verify, and puts back the CRs each short chunk lost where its CRC-32
// and the image data confirm them: verdict restored with restore_before
// set, or not_restored with the chunks that could not be made whole.
FormatResult restore(std::span<const unsigned char> bytes, const SearchCaps& caps = {});

}  // namespace kelbrin::formats::png
