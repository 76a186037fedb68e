// ID3v2.2, 2.3 and 2.4 frame headers: an identifier of 3 or 4 capital
// letters and digits, then the size of the frame's body (3 bytes in 2.2, 4
// in 2.3, 4 syncsafe in 2.4), then in 2.3 and 2.4 two bytes of flags. The
// frames follow one another; zeros (padding) or a footer may end the tag.
#include "guided/id3v2_frames.h"

#include "repair/line_bytes.h"

#include <algorithm>
#include <cstdint>

namespace kelbrin::guided {

namespace {

struct Layout {
    std::size_t id_length = 4;
    std::size_t header_length = 10;
    int version = 3;
    bool unsynchronised = false;  // the whole tag (2.4: every frame)
};

std::size_t syncsafe(const unsigned char* p)
{
    return (std::size_t{p[0] & 0x7Fu} << 21) | (std::size_t{p[1] & 0x7Fu} << 14) | (std::size_t{p[2] & 0x7Fu} << 7) |
           (p[3] & 0x7Fu);
}

std::size_t body_size(std::span<const unsigned char> bytes, std::size_t at, const Layout& layout)
{
    const unsigned char* p = bytes.data() + at + layout.id_length;
    if (layout.version == 2)
        return (std::size_t{p[0]} << 16) | (std::size_t{p[1]} << 8) | p[2];
    if (layout.version == 4)
        return syncsafe(p);
    return (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
}

// A frame header at `at`: its identifier, flags the version knows, and a
// size that ends the frame by `limit`.
bool header_at(std::span<const unsigned char> bytes, std::size_t at, const Layout& layout, std::size_t limit)
{
    if (at + layout.header_length > std::min(limit, bytes.size()))
        return false;
    const unsigned char* p = bytes.data() + at;
    for (std::size_t i = 0; i < layout.id_length; ++i)
        if (!((p[i] >= 'A' && p[i] <= 'Z') || (p[i] >= '0' && p[i] <= '9')))
            return false;
    if (layout.version == 3 && ((p[8] & 0x1F) || (p[9] & 0x1F)))
        return false;
    if (layout.version == 4 && ((p[4] | p[5] | p[6] | p[7]) & 0x80 || (p[8] & 0x8F) || (p[9] & 0xB0)))
        return false;
    return at + layout.header_length + body_size(bytes, at, layout) <= limit;
}

// The body reads as it is: no flag that changes its bytes.
bool plain_body(std::span<const unsigned char> bytes, std::size_t at, const Layout& layout)
{
    if (layout.unsynchronised)
        return false;
    const unsigned char format = bytes[at + 9];
    if (layout.version == 3)
        return (format & 0xE0) == 0;  // compression, encryption, grouping
    if (layout.version == 4)
        return (format & 0x4F) == 0;  // grouping, compression, encryption, unsynchronisation, data length
    return true;
}

// Where the first frame starts, past an extended header; 0 if the tag
// cannot be read frame by frame.
std::size_t first_frame(std::span<const unsigned char> bytes, std::size_t end, const Layout& layout)
{
    const unsigned char flags = bytes[5];
    if (layout.version == 2)
        return (flags & 0x40) ? 0 : 10;  // 2.2's compression: no frames to read
    if (layout.version == 3 && layout.unsynchronised)
        return 0;  // the frames' sizes count bytes before unsynchronisation
    if (!(flags & 0x40))
        return 10;
    if (end < 14)
        return 0;
    const std::size_t extended = layout.version == 3
                                     ? 4 + ((std::size_t{bytes[10]} << 24) | (std::size_t{bytes[11]} << 16) |
                                            (std::size_t{bytes[12]} << 8) | bytes[13])
                                     : syncsafe(bytes.data() + 10);
    return extended >= 6 && 10 + extended < end ? 10 + extended : 0;
}

}  // namespace

std::vector<TagDamage> locate_tag_damage(std::span<const unsigned char> bytes, std::size_t declared,
                                         std::size_t short_by)
{
    const std::size_t end = declared - short_by;  // where the audio starts now
    const std::vector<TagDamage> whole_tag = {{.from = 10, .to = end, .lost = short_by, .id = {}}};
    const int version = bytes[3];
    if (version < 2 || version > 4 || end > bytes.size())
        return whole_tag;
    const Layout layout{.id_length = version == 2 ? 3u : 4u,
                        .header_length = version == 2 ? 6u : 10u,
                        .version = version,
                        .unsynchronised = (bytes[5] & 0x80) != 0};
    const bool footer = version == 4 && (bytes[5] & 0x10);
    if (footer && end < 20)
        return whole_tag;
    const std::size_t frames_end = end - (footer ? 10 : 0);
    std::size_t at = first_frame(bytes, frames_end, layout);
    if (at == 0)
        return whole_tag;
    std::size_t padding_from = frames_end;
    while (padding_from > at && bytes[padding_from - 1] == 0)
        --padding_from;

    std::vector<TagDamage> damage;
    std::size_t left = short_by;
    bool sure = true;
    while (left > 0 && at < frames_end && bytes[at] != 0) {
        if (!header_at(bytes, at, layout, frames_end + left))
            return whole_tag;
        const std::size_t body = at + layout.header_length;
        if (body > frames_end)
            return whole_tag;  // a frame header cut where the audio (or the next tag) starts now
        const std::size_t next = body + body_size(bytes, at, layout);
        const std::size_t lfs = lf_count(bytes, body, std::min(next, frames_end));
        TagDamage frame{.from = body,
                        .id = std::string(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                          bytes.begin() + static_cast<std::ptrdiff_t>(at + layout.id_length)),
                        .plain = plain_body(bytes, at, layout)};
        // The frame lost `lost` bytes where the next frame starts that
        // many bytes early, or the frames end there. Each lost byte was a
        // CR before one of its LFs.
        std::vector<std::size_t> fits;
        for (std::size_t lost = 0; lost <= std::min(left, lfs) && lost <= next - body && fits.size() < 2; ++lost) {
            const std::size_t from = next - lost;
            if ((from == frames_end && lost == left) || (from < frames_end && header_at(bytes, from, layout, frames_end + left - lost)))
                fits.push_back(lost);
        }
        if (fits.empty()) {
            // The last frame before the padding: it lost all that is left.
            if (left > lfs || next - left < padding_from || next - left > frames_end)
                return whole_tag;
            fits.push_back(left);
        }
        sure = sure && fits.size() == 1;
        frame.lost = fits.front();
        frame.to = next - frame.lost;
        frame.sure = sure;
        if (frame.lost > 0)
            damage.push_back(std::move(frame));
        left -= fits.front();
        at = next - fits.front();
    }
    if (left > 0)
        return whole_tag;
    return damage;
}

}  // namespace kelbrin::guided
