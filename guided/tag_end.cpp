/*
 * Finds where lost CRs belong in the tags that close a stream, by comparing the sizes these tags
 * declare with the bytes they still hold. Both locate functions take the total loss from the tag's
 * own size, then walk its entries: for each one they try the losses its LFs allow, smallest first,
 * and keep one after which another entry or the tag's end can be read. The loss still to be placed
 * shrinks along the way. A walk that cannot place it all returns no entries and gives the total in
 * `unplaced`.
 */
#include "guided/tag_end.h"

#include "formats/common/byte_order.h"
#include "guided/frame_chain.h"
#include "repair/line_bytes.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

namespace kelbrin::guided {

namespace {

constexpr std::size_t ape_header = 32;

// Asks for 32 bytes from `at`, not just the 8 of the mark, so a caller may go on to read the size
// and flags behind it.
bool ape_mark_at(std::span<const unsigned char> bytes, std::size_t at)
{
    return at + ape_header <= bytes.size() && std::memcmp(bytes.data() + at, "APETAGEX", 8) == 0;
}

// An item at `at` that ends by `limit`: a value size, flags with no bit
// the format leaves unused, a key of printable ASCII ended by a zero.
// Returns where its value starts, or 0.
std::size_t item_at(std::span<const unsigned char> bytes, std::size_t at, std::size_t limit)
{
    // The shortest item takes 11 bytes: 4 of size, 4 of flags, a key of 2 characters and its zero.
    if (at + 11 > limit || at + 11 > bytes.size())
        return 0;
    const std::size_t flags = formats::le32(bytes.data() + at + 4);
    if (flags & 0x1FFFFFF8u)
        return 0;
    std::size_t key = at + 8;
    // `limit` allows for bytes that are gone and so can lie past the end of `bytes`; reading stops
    // at the nearer of the two.
    const std::size_t readable = std::min(limit, bytes.size());
    while (key < readable && key < at + 8 + 256 && bytes[key] >= 0x20 && bytes[key] <= 0x7E)
        ++key;
    if (key - (at + 8) < 2 || key >= readable || bytes[key] != 0)
        return 0;
    const std::size_t value = key + 1;
    // A real start is at least 11, so 0 can stand for none.
    return value + formats::le32(bytes.data() + at) <= limit ? value : 0;
}

// A decimal number of `digits` ASCII digits at `at`; none if not all digits.
std::optional<std::size_t> decimal_at(std::span<const unsigned char> bytes, std::size_t at, std::size_t digits)
{
    if (at + digits > bytes.size())
        return std::nullopt;
    std::size_t value = 0;
    for (std::size_t i = 0; i < digits; ++i) {
        if (bytes[at + i] < '0' || bytes[at + i] > '9')
            return std::nullopt;
        value = value * 10 + (bytes[at + i] - '0');
    }
    return value;
}

// A Lyrics3v2 field at `at` that ends by `limit`: where its data starts, or 0.
std::size_t field_at(std::span<const unsigned char> bytes, std::size_t at, std::size_t limit)
{
    if (at + 8 > std::min(limit, bytes.size()))
        return 0;
    for (std::size_t i = 0; i < 3; ++i)
        if (bytes[at + i] < 'A' || bytes[at + i] > 'Z')
            return 0;
    // "LYR00042" has its data at `at` + 8 and needs a `limit` of at least `at` + 50.
    const auto size = decimal_at(bytes, at + 3, 5);
    return size && at + 8 + *size <= limit ? at + 8 : 0;
}

}  // namespace

std::size_t id3v1_start(std::span<const unsigned char> bytes)
{
    // The full 128 bytes are tried first and need only "TAG". A shorter length must also agree
    // with id3v1_short_by: with 2 bytes lost, "TAG" is looked for 126 bytes before the end.
    for (std::size_t short_by = 0; short_by <= max_lost_per_frame; ++short_by) {
        const std::size_t length = 128 - short_by;
        if (bytes.size() >= length && std::memcmp(bytes.data() + bytes.size() - length, "TAG", 3) == 0 &&
            (short_by == 0 || id3v1_short_by(bytes, bytes.size() - length) == short_by))
            return bytes.size() - length;
    }
    return bytes.size();
}

std::vector<TagDamage> locate_ape_damage(std::span<const unsigned char> bytes, std::size_t at, std::size_t end,
                                         std::size_t& unplaced)
{
    unplaced = 0;
    // The header is optional (bit 31 of the footer's flags): without it the
    // items start where the tag does.
    if (end < at + ape_header || !ape_mark_at(bytes, end - ape_header))
        return {};
    const std::size_t footer = end - ape_header;
    const bool has_header = (formats::le32(bytes.data() + footer + 20) & 0x80000000u) != 0 || ape_mark_at(bytes, at);
    if (has_header && (end < at + 2 * ape_header || !ape_mark_at(bytes, at)))
        return {};
    const std::size_t items = has_header ? at + ape_header : at;
    const std::size_t declared = formats::le32(bytes.data() + footer + 12);  // items and footer
    const std::size_t held = end - items;
    if (declared <= held)
        return {};  // whole (or longer: not a loss of CRs)
    // With items from 32 to an `end` of 200, 168 bytes are held; a declared 171 means 3 are gone.
    std::size_t left = declared - held;
    // Each lost CR stood before an LF that is still there, so a loss greater than the number of
    // LFs cannot be placed.
    if (left > static_cast<std::size_t>(std::count(bytes.begin() + static_cast<std::ptrdiff_t>(items), bytes.begin() + static_cast<std::ptrdiff_t>(footer), LF))) {
        unplaced = left;
        return {};
    }
    const std::size_t total = left;
    std::vector<TagDamage> damage;
    std::size_t item = items;
    bool sure = true;
    while (left > 0 && item < footer) {
        const std::size_t value = item_at(bytes, item, footer + left);
        if (value == 0)
            break;
        const std::size_t next = value + formats::le32(bytes.data() + item);
        const std::size_t lfs =
            static_cast<std::size_t>(std::count(bytes.begin() + static_cast<std::ptrdiff_t>(value),
                                                bytes.begin() + static_cast<std::ptrdiff_t>(std::min(next, footer)), LF));
        std::vector<std::size_t> fits;
        // A value at 50 with size 10 should end at 60; if an item can be read at 59, a loss of 1
        // fits. A second fit already shows the choice is open, so the search stops there. As
        // `lost` never exceeds the LFs in the value, `from` cannot fall before its start.
        for (std::size_t lost = 0; lost <= std::min(left, lfs) && fits.size() < 2; ++lost) {
            const std::size_t from = next - lost;
            // The footer may come next only if this item takes all the loss that is left.
            if ((from == footer && lost == left) || (from < footer && item_at(bytes, from, footer + left - lost) != 0))
                fits.push_back(lost);
        }
        if (fits.empty())
            break;
        // Later starts rest on this choice, so once one was open no later item counts as sure.
        sure = sure && fits.size() == 1;
        const bool text = ((formats::le32(bytes.data() + item + 4) >> 1) & 3) == 0;
        if (fits.front() > 0)
            damage.push_back({.from = value,
                              .to = next - fits.front(),
                              .lost = fits.front(),
                              .id = text ? "APE text" : "APE binary",
                              .plain = true,
                              .sure = sure});
        left -= fits.front();
        item = next - fits.front();
    }
    // The items found so far are dropped too, and the whole loss is reported, not just the
    // remainder.
    if (left > 0) {
        unplaced = total;
        return {};
    }
    return damage;
}

std::vector<TagDamage> locate_lyrics3_damage(std::span<const unsigned char> bytes, std::size_t at, std::size_t end,
                                             std::size_t& unplaced)
{
    unplaced = 0;
    constexpr std::size_t begin_length = 11;  // "LYRICSBEGIN"
    constexpr std::size_t end_length = 15;    // the size, "LYRICS200"
    if (end < at + begin_length + end_length || std::memcmp(bytes.data() + at, "LYRICSBEGIN", begin_length) != 0 ||
        std::memcmp(bytes.data() + end - 9, "LYRICS200", 9) != 0)
        return {};
    const std::size_t fields_end = end - end_length;
    const auto declared = decimal_at(bytes, fields_end, 6);  // from "LYRICSBEGIN" to the size
    if (!declared || *declared <= fields_end - at)
        return {};
    std::size_t left = *declared - (fields_end - at);
    const std::size_t total = left;
    std::vector<TagDamage> damage;
    std::size_t field = at + begin_length;
    bool sure = true;
    while (left > 0 && field < fields_end) {
        const std::size_t data = field_at(bytes, field, fields_end + left);
        if (data == 0)
            break;
        // field_at has already read these 5 digits, so the number is there to take.
        const std::size_t next = data + *decimal_at(bytes, field + 3, 5);
        const std::size_t lfs =
            static_cast<std::size_t>(std::count(bytes.begin() + static_cast<std::ptrdiff_t>(data),
                                                bytes.begin() + static_cast<std::ptrdiff_t>(std::min(next, fields_end)), LF));
        std::vector<std::size_t> fits;
        // The same search as for APE items: the smallest loss that fits is used, and a second one
        // makes it unsure.
        for (std::size_t lost = 0; lost <= std::min(left, lfs) && fits.size() < 2; ++lost) {
            const std::size_t from = next - lost;
            if ((from == fields_end && lost == left) ||
                (from < fields_end && field_at(bytes, from, fields_end + left - lost) != 0))
                fits.push_back(lost);
        }
        if (fits.empty())
            break;
        sure = sure && fits.size() == 1;
        if (fits.front() > 0)
            damage.push_back({.from = data, .to = next - fits.front(), .lost = fits.front(), .id = "Lyrics3 text",
                              .plain = true, .sure = sure});
        left -= fits.front();
        field = next - fits.front();
    }
    // No LF count is made up front here, so a loss too big for the LFs in the fields also ends up
    // here.
    if (left > 0) {
        unplaced = total;
        return {};
    }
    return damage;
}

}  // namespace kelbrin::guided
