/*
 * Follows Ogg pages from byte 0, checks each one's CRC and, when searching, works out where lost
 * CRs belong. Both public entry points run the same walk; verify merely tests each page as it
 * stands. For each page, a trial header is rebuilt, its segment table gives the body length, and a
 * page end counts only where another capture pattern or the end of the data lies. The CRC then
 * decides, and the page end it confirms is where the next page is read.
 */
#include "formats/ogg/ogg.h"

#include "formats/common/byte_order.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace kelbrin::formats::ogg {

namespace {

constexpr std::size_t header_size = 27;
constexpr std::size_t crc_at = 22;
// Bytes one page may have come up short, at most (pages hold up to 64 KiB).
constexpr std::size_t max_short_by = 32;
// CRs a page header may have lost itself.
constexpr std::size_t header_crs = 2;

// Wants the version byte to be 0 as well, so a stray "OggS" inside a body is less likely to pass
// for a page start.
bool capture_at(std::span<const unsigned char> bytes, std::size_t at)
{
    return at + 5 <= bytes.size() && std::memcmp(&bytes[at], "OggS", 4) == 0 && bytes[at + 4] == 0;
}

// The page header from `pos` with CRs put back before `fix`; how many of
// the plain-repaired bytes it takes. Empty when the bytes end first or a
// CR would go past the header.
std::vector<unsigned char> header_with(std::span<const unsigned char> bytes, std::size_t pos,
                                       const std::vector<std::size_t>& fix, std::size_t& taken)
{
    std::vector<unsigned char> header;
    std::size_t at = pos;
    std::size_t f = 0;
    std::size_t wanted = header_size;
    while (header.size() < wanted) {
        // The position does not advance when a CR goes in, so a position listed twice in a row
        // yields two CRs.
        if (f < fix.size() && fix[f] == at) {
            header.push_back(0x0D);
            ++f;
        } else {
            if (at >= bytes.size())
                return {};
            header.push_back(bytes[at++]);
        }
        // Byte 26, the segment count, is read only after the CRs before it are back, since a lost
        // one shifts it. A count of 18 makes the header 45 bytes; with two of those put back, 43
        // are taken from the data.
        if (header.size() == header_size)
            wanted = header_size + header[26];
    }
    // A position left over lies past the segment table, so this combination does not describe the
    // header.
    if (f != fix.size())
        return {};
    taken = at - pos;
    return header;
}

// The outcome of a CRC match, filled only then; short_by counts header and body CRs together.
struct Page {
    std::size_t next = 0;
    std::size_t short_by = 0;
    std::vector<std::size_t> restore;  // absolute positions
};

FormatResult walk(std::span<const unsigned char> bytes, bool search, const SearchCaps& caps)
{
    FormatResult result;
    result.format = "Ogg";
    result.unit_name = "page";
    if (!capture_at(bytes, 0))
        return result;
    result.verdict = Verdict::whole;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        bool fitted = false;
        bool capped = false;
        Page page;
        std::size_t fallback_next = 0;
        std::size_t fallback_short = 0;
        if (!capture_at(bytes, pos)) {
            note_damage(result, {.unit = "page", .offset = pos, .why = "no page starts there"});
            result.verdict = Verdict::not_restored;
            result.note = "the pages cannot be followed past byte " + std::to_string(pos);
            return result;
        }
        // Positions start after the five bytes capture_at has already matched and stop at the
        // longest possible header, 27 + 255 bytes.
        for (const auto& fix : small_insertions(bytes, pos + 5, std::min(bytes.size(), pos + header_size + 255), header_crs)) {
            std::size_t taken = 0;
            std::vector<unsigned char> header = header_with(bytes, pos, fix, taken);
            if (header.empty())
                continue;
            std::size_t body = 0;
            for (std::size_t i = header_size; i < header.size(); ++i)
                body += header[i];
            // The stored CRC is read before its field is zeroed, because Ogg computes the checksum
            // with those four bytes as zero.
            const std::uint32_t expected = le32(&header[crc_at]);
            std::fill(header.begin() + crc_at, header.begin() + crc_at + 4, 0);
            const std::size_t body_from = pos + taken;
            // Counts header CRs too: with two in the header, it runs from 2 to 34, trying 0 to 32
            // missing from the body.
            for (std::size_t lost = fix.size(); lost <= fix.size() + max_short_by && !fitted; ++lost) {
                // A body cannot lose more than its length; stopping here also keeps the
                // subtraction for the page end from wrapping.
                const std::size_t body_lost = lost - fix.size();
                if (body_lost > body)
                    break;
                const std::size_t next = body_from + body - body_lost;
                if (next > bytes.size() || (next != bytes.size() && !capture_at(bytes, next)))
                    continue;
                // The first plausible page end is remembered even if no CRC fits, so the walk can
                // go on from there. Zero can mean none because a page end always lies past its
                // header.
                if (fallback_next == 0) {
                    fallback_next = next;
                    fallback_short = lost;
                }
                // Without a search, shorter lengths still serve to find that fallback, but only
                // the full length has its CRC checked.
                if (!search && lost > 0)
                    continue;
                const std::span<const unsigned char> message = bytes.subspan(body_from, next - body_from);
                const CrSearch wanted{.head = header,
                                      .message = message,
                                      .candidates = body_lost > 0 ? lf_positions(message) : std::vector<std::size_t>{},
                                      .lost = body_lost,
                                      .expected = expected};
                const SearchResult found = search_crs(crc32_ogg_engine(), wanted, caps);
                capped = capped || !found.complete;
                if (found.fits.empty())
                    continue;
                fitted = true;
                page.next = next;
                page.short_by = lost;
                page.restore = fix;
                // Fits are relative to the body, whereas restore holds positions in the whole
                // input.
                for (const std::size_t p : found.fits.front())
                    page.restore.push_back(body_from + p);
            }
            if (fitted)
                break;
        }
        ++result.units;
        if (fitted) {
            if (page.short_by > 0) {
                note_damage(result, {.unit = "page " + std::to_string(result.units), .offset = pos, .short_by = page.short_by, .restored = true, .why = {}});
                result.verdict = Verdict::restored;
                result.restore_before.insert(result.restore_before.end(), page.restore.begin(), page.restore.end());
            }
            pos = page.next;
            continue;
        }
        result.verdict = Verdict::not_restored;
        // With no page end found there is nowhere to resume, so later pages are neither checked
        // nor counted.
        if (fallback_next == 0) {
            note_damage(result, {.unit = "page " + std::to_string(result.units), .offset = pos, .why = "its segment table leads to no page"});
            result.note = "the pages cannot be followed past byte " + std::to_string(pos);
            break;
        }
        // One search that hit its cap is enough to leave the question open, so the stronger "no
        // placement" is reported only if every search ran to completion.
        const std::string why = !search ? "not searched"
                                : capped ? "too many ways to try; the search stopped at its cap"
                                         : "no placement of the lost CRs fits its CRC";
        note_damage(result, {.unit = "page " + std::to_string(result.units), .offset = pos, .short_by = fallback_short, .why = why});
        pos = fallback_next;
    }
    // Positions gathered from earlier pages are dropped unless the final verdict is restored.
    if (result.verdict != Verdict::restored)
        result.restore_before.clear();
    return result;
}

}  // namespace

bool recognises(std::span<const unsigned char> head)
{
    return capture_at(head, 0);
}

FormatResult verify(std::span<const unsigned char> bytes)
{
    std::uint64_t budget = 0;
    return walk(bytes, false, with_budget({}, bytes.size(), budget));
}

FormatResult restore(std::span<const unsigned char> bytes, const SearchCaps& caps)
{
    std::uint64_t budget = 0;
    return walk(bytes, true, with_budget(caps, bytes.size(), budget));
}

}  // namespace kelbrin::formats::ogg
