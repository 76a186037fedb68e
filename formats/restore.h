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

// pdf, font and jpeg are located only: their short units are named, never restored.
enum class Kind { none, png, ogg, flac, zip, gzip, pdf, font, jpeg };

// Whether the layer only locates the damage of files of `kind`.
inline bool located_only(Kind kind)
{
    return kind == Kind::pdf || kind == Kind::font || kind == Kind::jpeg;
}

// Bytes of a file's start that recognise() needs to decide.
inline constexpr std::size_t head_needed = 8;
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
