#pragma once
// The tags after the last frame of a stream, before an ID3v1 tag if any:
// an APEv2 tag (a 32-byte header, items, a 32-byte footer; the footer holds
// the size of the items and footer, each item the size of its value), or a
// Lyrics3v2 tag ("LYRICSBEGIN", fields of a 3-letter name and a 5-digit
// size, then the tag's size in 6 digits and "LYRICS200"). A tag that came
// up short shows its loss by these sizes, item by item.

#include "guided/id3v2_frames.h"

#include <cstddef>
#include <span>
#include <vector>

namespace kelbrin::guided {

// Where the tags that end a stream begin with an ID3v1 tag: its start
// (also when it came up short), or the end of `bytes`.
std::size_t id3v1_start(std::span<const unsigned char> bytes);

// The items of an APEv2 tag that starts at `at` (its header, or its first
// item where the footer says it has no header) and whose footer ends at
// `end`, that lost bytes: each item (its key and value) that ends
// early and by how much. Empty when nothing was lost or the tag cannot be
// followed item by item; `unplaced` then says how many bytes it lost that
// no item shows.
std::vector<TagDamage> locate_ape_damage(std::span<const unsigned char> bytes, std::size_t at, std::size_t end,
                                         std::size_t& unplaced);

// The same for a Lyrics3v2 tag starting at `at` ("LYRICSBEGIN") and ending
// at `end`.
std::vector<TagDamage> locate_lyrics3_damage(std::span<const unsigned char> bytes, std::size_t at, std::size_t end,
                                             std::size_t& unplaced);

}  // namespace kelbrin::guided
