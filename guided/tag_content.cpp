#include "guided/tag_content.h"

#include "formats/jpeg/jpeg.h"
#include "formats/png/png.h"
#include "guided/frame_chain.h"
#include "repair/line_bytes.h"

#include <algorithm>
#include <cstring>

namespace kelbrin::guided {

namespace {

// A guess: the first LFs take a CR each, then a second, a third.
TagFix guess(std::span<const unsigned char> bytes, const TagDamage& damage)
{
    TagFix fix;
    std::vector<std::size_t> lfs;
    for (std::size_t at = damage.from; at < damage.to && lfs.size() < damage.lost; ++at)
        if (bytes[at] == LF)
            lfs.push_back(at);
    if (lfs.empty() || lfs.size() * max_lost_per_frame < damage.lost)
        return fix;
    for (std::size_t i = 0; i < damage.lost; ++i)
        fix.before.push_back(lfs[i % lfs.size()]);
    std::sort(fix.before.begin(), fix.before.end());
    return fix;
}

bool is_picture_frame(const std::string& id)
{
    return id == "APIC" || id == "PIC";
}

// The end of a string from `at` in `encoding` (its terminator's end).
std::optional<std::size_t> past_string(std::span<const unsigned char> body, std::size_t at, unsigned char encoding)
{
    const bool wide = encoding == 1 || encoding == 2;
    for (std::size_t i = at; i + (wide ? 1 : 0) < body.size(); i += wide ? 2 : 1)
        if (body[i] == 0 && (!wide || body[i + 1] == 0))
            return i + (wide ? 2 : 1);
    return std::nullopt;
}

constexpr unsigned char jpeg_start[3] = {0xFF, 0xD8, 0xFF};

}  // namespace

bool is_text_frame(const std::string& id)
{
    // Text and user text frames; comments and unsynchronised lyrics; the
    // fields of an ID3v1 tag.
    return (!id.empty() && id[0] == 'T') || id == "COMM" || id == "USLT" || id == "COM" || id == "ULT" ||
           id == "ID3v1" || id == "APE text" || id == "Lyrics3 text";
}

std::optional<TagFix> decide_text(std::span<const unsigned char> bytes, const TagDamage& damage)
{
    // In any encoding a CR LF pair is the byte pair 0D 0A only where the
    // text has one (UTF-16's line ends are 0D 00 0A 00 or 00 0D 00 0A, never
    // a pair); so the bytes 0A, however they read, are where CRs may have
    // been. As many lost as there are: each took one.
    std::vector<std::size_t> lfs = lf_positions(bytes, damage.from, damage.to);
    if (lfs.size() != damage.lost)
        return std::nullopt;
    return TagFix{.before = std::move(lfs), .decided = true};
}

std::optional<TagFix> decide_png(std::span<const unsigned char> data, std::size_t lost)
{
    if (!formats::png::recognises(data))
        return std::nullopt;
    const formats::FormatResult result = formats::png::restore(data);
    if (result.verdict != formats::Verdict::restored || result.restore_before.size() != lost)
        return std::nullopt;
    return TagFix{.before = result.restore_before, .decided = true};
}

// A JPEG picture: its segment lengths decide where they can; in its image
// data the placement is a ranked guess that decodes cleanly to the end.
// Where the picture could be followed only part of the way (or not at
// all), the CRs placed on the way stay, and the rest go before its last
// LFs not taken (a guess).
std::optional<TagFix> decide_jpeg(std::span<const unsigned char> data, std::size_t lost, std::uint64_t* work)
{
    std::uint64_t passes = formats::jpeg::most_decode_passes;
    if (work) {
        passes = std::min<std::uint64_t>(passes, *work / std::max<std::size_t>(data.size(), 1));
        *work -= passes * data.size();
    }
    const formats::jpeg::Placement placement =
        passes > 0 ? formats::jpeg::place_lost_crs(data, lost, passes) : formats::jpeg::Placement{};
    const std::vector<std::size_t>& placed = placement.restore_before;  // ascending
    if (placed.size() > lost)
        return std::nullopt;
    // The rest before the last LFs not taken: a CR where none was lost
    // spoils the picture from there on (before its first LFs, often its
    // tables, the whole picture), least near its end.
    std::vector<std::size_t> before = placed;
    for (std::size_t at = data.size(); at-- > 0 && before.size() < lost;)
        if (data[at] == LF && !std::binary_search(placed.begin(), placed.end(), at))
            before.push_back(at);
    if (before.size() != lost)
        return std::nullopt;
    std::sort(before.begin(), before.end());
    return TagFix{.before = std::move(before), .decided = placement.found && placement.decided};
}

std::optional<std::size_t> picture_data_start(std::span<const unsigned char> body, bool version_2_2)
{
    if (body.empty() || body[0] > 3)
        return std::nullopt;
    const unsigned char encoding = body[0];
    std::size_t at = 1;
    if (version_2_2) {
        at += 3;  // the image format, "PNG" or "JPG"
    } else {
        const auto past_mime = past_string(body, at, 0);
        if (!past_mime)
            return std::nullopt;
        at = *past_mime;
    }
    ++at;  // the picture type
    if (at > body.size())
        return std::nullopt;
    return past_string(body, at, encoding);
}

TagFix mend_tag_stretch(std::span<const unsigned char> bytes, const TagDamage& damage, std::uint64_t* picture_work)
{
    if (damage.lost > max_tag_crs)
        return {};
    std::optional<TagFix> fix;
    if (damage.plain && is_text_frame(damage.id)) {
        fix = decide_text(bytes, damage);
    } else if (damage.plain && (is_picture_frame(damage.id) || damage.id == "APE binary")) {
        const auto body = bytes.subspan(damage.from, damage.to - damage.from);
        // An APE cover: a file name, a zero, the image.
        const auto start = damage.id == "APE binary" ? past_string(body, 0, 0) : picture_data_start(body, damage.id == "PIC");
        // The CRs all in the image: none of its description's LFs can take one.
        if (start && std::find(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(*start), LF) ==
                         body.begin() + static_cast<std::ptrdiff_t>(*start)) {
            const auto data = body.subspan(*start);
            if (formats::png::recognises(data))
                fix = decide_png(data, damage.lost);
            else if (data.size() >= 3 && std::memcmp(data.data(), jpeg_start, 3) == 0)
                fix = decide_jpeg(data, damage.lost, picture_work);
            if (fix)
                for (std::size_t& at : fix->before)
                    at += damage.from + *start;
        }
    }
    if (!fix)
        return guess(bytes, damage);
    fix->decided = fix->decided && damage.sure;
    return *fix;
}

}  // namespace kelbrin::guided
