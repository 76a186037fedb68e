#pragma once
// The ZIP family (ZIP, JAR, APK, docx/xlsx/odt, epub): local headers each
// followed by a member's data, then the central directory and its end
// record. A member that lost CRs ends short of where its compressed size
// says: the next record's signature shows by how many bytes. A stored
// member's CRC-32 places the CRs (the shared search); a deflated one's
// candidates are inflated, each to be confirmed by its size and CRC-32.
// The central directory and its end record are put right by agreeing with
// the members as restored (their checksums, sizes and offsets); CRs lost
// in any header are tried too. ZIP64 sizes and offsets (in extra fields),
// the ZIP64 end record and its locator, and data descriptors (ZIP64 ones
// too) are read as the plain fields are. Every member whose checksum
// passes is kept as it is; a member that cannot be restored is named.

#include "formats/common/cr_search.h"
#include "formats/common/format_result.h"

#include <span>

namespace kelbrin::formats::zip {

bool recognises(std::span<const unsigned char> head);

// Whole (every member inflates to its size and CRC-32, the directory
// agrees), or which members and records are short by how many bytes.
FormatResult verify(std::span<const unsigned char> bytes);

FormatResult restore(std::span<const unsigned char> bytes, const SearchCaps& caps = {});

// Bytes the deflated members' candidates may feed to inflate, in all, as a
// multiple of the archive's size (plus a floor): the cap on the search
// inside deflate data.
inline constexpr std::uint64_t inflate_budget_factor = 64;
inline constexpr std::uint64_t inflate_budget_floor = std::uint64_t{16} << 20;

}  // namespace kelbrin::formats::zip
