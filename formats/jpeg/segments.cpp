#include "formats/jpeg/segments.h"

#include <algorithm>
#include <cstdint>
#include <string>

namespace kelbrin::formats::jpeg {

namespace {

constexpr unsigned char LF = 0x0A;
// Bytes a segment may have come up short, at most.
constexpr std::size_t max_short_by = 64;

bool standalone(unsigned char marker)
{
    return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7);
}

// A marker a segment may end at: FF, then neither a stuffed 00 nor a fill FF.
bool marker_at(std::span<const unsigned char> bytes, std::size_t at)
{
    return at + 1 < bytes.size() && bytes[at] == 0xFF && bytes[at + 1] != 0x00 && bytes[at + 1] != 0xFF;
}

std::string segment_name(unsigned char marker)
{
    if (marker >= 0xE0 && marker <= 0xEF)
        return "APP" + std::to_string(marker - 0xE0) + " segment";
    switch (marker) {
    case 0xDB: return "DQT segment";
    case 0xC4: return "DHT segment";
    case 0xDA: return "scan header";
    case 0xDD: return "DRI segment";
    case 0xFE: return "comment";
    default: return (marker >= 0xC0 && marker <= 0xCF) ? "frame header" : "segment";
    }
}

// Past the entropy-coded data from `at`: the next marker that is not a
// restart marker.
std::size_t past_entropy_data(std::span<const unsigned char> bytes, std::size_t at)
{
    for (; at + 1 < bytes.size(); ++at)
        if (bytes[at] == 0xFF && bytes[at + 1] != 0x00 && !standalone(bytes[at + 1]) && bytes[at + 1] != 0xFF)
            return at;
    return bytes.size();
}

}  // namespace

bool recognises(std::span<const unsigned char> head)
{
    return head.size() >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
}

FormatResult locate(std::span<const unsigned char> bytes)
{
    FormatResult result;
    result.format = "JPEG";
    result.unit_name = "segment";
    const char* why = "located only";
    std::size_t at = 2;
    while (at + 4 <= bytes.size()) {
        if (bytes[at] != 0xFF)
            break;
        while (at + 1 < bytes.size() && bytes[at + 1] == 0xFF)  // fill bytes
            ++at;
        if (at + 1 >= bytes.size())
            break;
        const unsigned char marker = bytes[at + 1];
        if (marker == 0xD9)
            break;  // end of image
        if (standalone(marker)) {
            at += 2;
            continue;
        }
        if (at + 4 > bytes.size())
            break;
        ++result.units;
        const std::size_t next = at + 2 + (std::size_t{bytes[at + 2]} << 8 | bytes[at + 3]);
        std::size_t short_by = 0;
        // A scan header is followed by entropy-coded data, not a marker.
        if (marker != 0xDA && !(next == bytes.size() || marker_at(bytes, next))) {
            // Short by as many bytes as bring its end onto a marker, and no
            // more than the LFs it holds.
            const std::size_t lfs = static_cast<std::size_t>(
                std::count(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                           bytes.begin() + static_cast<std::ptrdiff_t>(std::min(next, bytes.size())), LF));
            for (std::size_t d = 1; d <= std::min(lfs, max_short_by) && d + at + 4 <= next; ++d)
                if (next - d <= bytes.size() && marker_at(bytes, next - d)) {
                    short_by = d;
                    break;
                }
            if (short_by == 0) {
                note_damage(result, {.unit = segment_name(marker), .offset = at, .short_by = 0, .short_by_known = false,
                                     .restored = false, .why = "its length leads to no marker"});
                break;
            }
            note_damage(result, {.unit = segment_name(marker), .offset = at, .short_by = short_by, .restored = false,
                                 .why = why});
        }
        at = next - short_by;
        if (marker == 0xDA)
            at = past_entropy_data(bytes, at);
    }
    if (result.short_units == 0)
        return {};
    result.verdict = Verdict::located;
    return result;
}

}  // namespace kelbrin::formats::jpeg
