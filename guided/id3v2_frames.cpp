// ID3v2.2, 2.3 and 2.4 frame headers: an identifier of 3 or 4 capital
// letters and digits, then the size of the frame's body (3 bytes in 2.2, 4
// in 2.3, 4 syncsafe in 2.4), then in 2.3 and 2.4 two bytes of flags.
#include "id3v2_frames.h"

#include "repair/line_bytes.h"

#include <cstring>

namespace kelbrin::guided {

namespace {

struct Layout {
    std::size_t id_length = 4;
    std::size_t header_length = 10;
    int version = 3;
};

bool id_at(std::span<const unsigned char> bytes, std::size_t at, const Layout& layout)
{
    if (at + layout.header_length > bytes.size())
        return false;
    for (std::size_t i = 0; i < layout.id_length; ++i) {
        const unsigned char c = bytes[at + i];
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

std::size_t body_size(std::span<const unsigned char> bytes, std::size_t at, const Layout& layout)
{
    const unsigned char* p = bytes.data() + at + layout.id_length;
    if (layout.version == 2)
        return (std::size_t{p[0]} << 16) | (std::size_t{p[1]} << 8) | p[2];
    if (layout.version == 4)
        return (std::size_t{p[0] & 0x7Fu} << 21) | (std::size_t{p[1] & 0x7Fu} << 14) | (std::size_t{p[2] & 0x7Fu} << 7) |
               (p[3] & 0x7Fu);
    return (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
}

// The PNG signature: a CR LF and an LF that a text-mode transfer mangles.
constexpr unsigned char png_signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};

}  // namespace

std::vector<TagDamage> locate_tag_damage(std::span<const unsigned char> bytes, std::size_t declared,
                                         std::size_t short_by)
{
    const std::size_t end = declared - short_by;  // where the audio starts now
    const std::vector<TagDamage> whole_tag = {{.from = 10, .to = end, .lost = short_by}};
    const int version = bytes[3];
    if (version < 2 || version > 4 || (bytes[5] & 0x40))  // an extended header: keep it simple
        return whole_tag;
    const Layout layout{.id_length = version == 2 ? 3u : 4u, .header_length = version == 2 ? 6u : 10u,
                        .version = version};
    const auto next_fits = [&](std::size_t at) {
        return at == end || (at < end && (bytes[at] == 0 || id_at(bytes, at, layout)));
    };

    std::vector<TagDamage> damage;
    std::size_t left = short_by;
    std::size_t at = 10;
    TagDamage last{};
    while (left > 0 && at < end && bytes[at] != 0) {
        if (!id_at(bytes, at, layout))
            return whole_tag;
        const std::size_t body = at + layout.header_length;
        const std::size_t next = body + body_size(bytes, at, layout);
        if (next > end + left)
            return whole_tag;
        last = {.from = body, .to = next, .lost = 0};
        if (next <= end && next_fits(next)) {
            at = next;
            continue;
        }
        std::size_t lost = 1;
        while (lost <= left && !(next - lost <= end && next_fits(next - lost)))
            ++lost;
        if (lost > left)
            return whole_tag;
        damage.push_back({.from = body, .to = next - lost, .lost = lost});
        left -= lost;
        at = next - lost;
        last = {};
    }
    if (left > 0) {
        // The last frame before the padding: its end cannot show it.
        if (last.to == 0)
            return whole_tag;
        damage.push_back({.from = last.from, .to = std::min(last.to, end), .lost = left});
    }
    return damage;
}

bool chosen_by_signature(std::span<const unsigned char> bytes, const std::vector<std::size_t>& choice)
{
    for (const std::size_t lf : choice) {
        // The CR goes before the first LF of a signature that reads 89 'PNG' LF 1A LF now.
        if (lf >= 4 && lf + 3 <= bytes.size() && std::memcmp(bytes.data() + lf - 4, png_signature, 4) == 0 &&
            bytes[lf + 1] == 0x1A && bytes[lf + 2] == LF)
            return true;
    }
    return false;
}

std::size_t choose_in_tag(std::span<const unsigned char> bytes, const std::vector<std::vector<std::size_t>>& choices)
{
    for (std::size_t i = 0; i < choices.size(); ++i)
        if (chosen_by_signature(bytes, choices[i]))
            return i;
    return 0;
}

}  // namespace kelbrin::guided
