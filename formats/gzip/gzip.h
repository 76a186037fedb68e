#pragma once
// gzip (RFC 1952) in the format layer: members, each a header, raw deflate
// data and a trailer (the CRC-32 and length of what the data inflates to).
// Nothing gives the data's length: a member ends where inflate ends, and
// deflate seldom notices a lost byte, so a member that lost CRs is found
// by its trailer, not by where it went wrong. Its lost CRs are placed by
// inflating candidates (formats/common/deflate_search.h) until length and
// CRC-32 agree, fewest CRs first, as far as the file's budget goes: in
// practice one or two lost CRs in a file of some tens of KiB. A CR lost in
// a trailer is tried too. What is not restored is named: the member, and
// where it holds a tar archive, the first tar entry the damage reaches.

#include "formats/common/format_result.h"

#include <cstddef>
#include <span>

namespace kelbrin::formats::gzip {

bool recognises(std::span<const unsigned char> head);

// Whole (every member inflates to its trailer's length and CRC-32), or the
// first member that does not, named.
FormatResult verify(std::span<const unsigned char> bytes);

FormatResult restore(std::span<const unsigned char> bytes);

// CRs put back in one member, at most (each more multiplies the work).
inline constexpr std::size_t max_lost = 3;
// Places a member's end is looked for: the file's end and the next few
// member headers after a broken member.
inline constexpr std::size_t max_member_ends = 8;

}  // namespace kelbrin::formats::gzip
