#pragma once
// The format layer's front: which format a file is, and that format's
// verify and restore. Every function takes the whole file as the plain
// repair left it (or as it is), in memory: the layer holds at most
// max_held_bytes of a file; a larger one is reported too_large, not
// restored.
//
// For the verdicts: verify(bytes) says, without searching, whether the
// file is whole (every unit's lengths and checksums agree) or which units
// are short by how many bytes. Run on the plain repair's output, "whole"
// means the plain repair restores the file (it was cooked blind).
// restore(bytes) also puts CRs back: verdict restored, with restore_before
// the positions (in `bytes`) of the LFs that get a CR back, or
// not_restored with the units it could not make whole, named.

#include "formats/common/format_result.h"

#include <cstddef>
#include <span>

namespace kelbrin::formats {

// pdf, font, jpeg, mp4 and pe are located only: their short units are named, never restored.
enum class Kind { none, png, ogg, flac, zip, gzip, pdf, font, jpeg, mp4, pe };

// Whether the layer only locates the damage of files of `kind`.
inline bool located_only(Kind kind)
{
    return kind == Kind::pdf || kind == Kind::font || kind == Kind::jpeg || kind == Kind::mp4 || kind == Kind::pe;
}

// Bytes of a file's start that recognise() needs to decide.
inline constexpr std::size_t head_needed = 8;
// Bytes of a file's start that own_crlf_pairs() looks at.
inline constexpr std::size_t own_crlf_head = 512;
// The CR LF pairs that `head`, the start of a file of `kind`, holds in a
// part the layer's walk starts after (a PE's DOS stub, whose message ends
// CR CR LF): the plain repair taking their CRs changes nothing it locates.
std::size_t own_crlf_pairs(Kind kind, std::span<const unsigned char> head);

// Bytes of a file the layer holds in memory, at most.
inline constexpr std::size_t max_held_bytes = std::size_t{64} << 20;

// The format of a file starting with `head`, also when text-mode handling
// changed the bytes that name it.
Kind recognise(std::span<const unsigned char> head);

FormatResult verify(Kind kind, std::span<const unsigned char> bytes);
FormatResult restore(Kind kind, std::span<const unsigned char> bytes);
// The result for a file of `kind` larger than max_held_bytes.
FormatResult too_large(Kind kind);

}  // namespace kelbrin::formats
