#pragma once
// Where an ID3v2 tag that came up short lost its bytes: its frames declare
// their sizes too.

#include <cstddef>
#include <span>
#include <vector>

namespace kelbrin::guided {

struct TagDamage {
    std::size_t from = 0;  // the stretch of the tag (plain-repaired bytes)
    std::size_t to = 0;
    std::size_t lost = 0;  // bytes it lacks
};

// The stretches of a tag `declared` bytes long, found `short_by` bytes
// short, that lost bytes: the tag frames that end early, else the whole tag.
std::vector<TagDamage> locate_tag_damage(std::span<const unsigned char> bytes, std::size_t declared,
                                         std::size_t short_by);

// Among ways to put CRs back (each a list of LF positions), the one to take:
// one that makes an embedded picture's signature whole, else the first.
std::size_t choose_in_tag(std::span<const unsigned char> bytes, const std::vector<std::vector<std::size_t>>& choices);
bool chosen_by_signature(std::span<const unsigned char> bytes, const std::vector<std::size_t>& choice);

}  // namespace kelbrin::guided
