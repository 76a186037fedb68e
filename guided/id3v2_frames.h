#pragma once
// Where an ID3v2 tag that came up short lost its bytes: its frames declare
// their sizes too, so each frame that ends early shows its own loss.

#include <cstddef>
#include <span>
#include <string>
#include <vector>

namespace kelbrin::guided {

struct TagDamage {
    std::size_t from = 0;  // the stretch of the tag (plain-repaired bytes): a frame's body, or the whole tag
    std::size_t to = 0;
    std::size_t lost = 0;  // bytes it lacks
    std::string id;        // the frame's identifier ("APIC", "USLT", "PIC"...); empty for the whole tag
    bool plain = false;    // the body reads as it is: not compressed, encrypted, grouped or unsynchronised
    bool sure = false;     // no other loss of this frame (or one before it) fits the tag's layout
};

// The stretches of a tag `declared` bytes long, found `short_by` bytes
// short, that lost bytes: the tag frames that end early (their losses add
// up to short_by), else the whole tag as one stretch. Work: a pass over the
// tag, plus one look per LF of each frame.
std::vector<TagDamage> locate_tag_damage(std::span<const unsigned char> bytes, std::size_t declared,
                                         std::size_t short_by);

}  // namespace kelbrin::guided
