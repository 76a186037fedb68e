#include "formats/font/font.h"

#include "formats/common/byte_order.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <tuple>
#include <optional>
#include <string>
#include <vector>

namespace kelbrin::formats::font {

namespace {

constexpr std::size_t header_size = 12;
constexpr std::size_t record_size = 16;
constexpr std::size_t woff_header_size = 44;
constexpr std::size_t woff_record_size = 20;
// Fonts of a collection looked at, at most.
constexpr std::size_t max_collection_fonts = 64;

struct Table {
    std::string tag;
    std::uint32_t checksum = 0;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;       // bytes in the file
    std::uint32_t sfnt_length = 0;  // bytes once inflated (a WOFF table stored deflated)
    bool deflated = false;
};

bool printable_tag(const unsigned char* p)
{
    return std::all_of(p, p + 4, [](unsigned char c) { return c >= 0x20 && c < 0x7F; });
}

// The sum of the big-endian words of `length` bytes from `at`, the last
// one padded with zeros; the word at `zeroed` (an offset from `at`) taken
// as zero.
std::uint32_t word_sum(std::span<const unsigned char> bytes, std::size_t at, std::size_t length,
                       std::size_t zeroed = SIZE_MAX)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < length; i += 4) {
        std::uint32_t word = 0;
        for (std::size_t k = 0; k < 4; ++k)
            word = word << 8 | (i + k < length ? bytes[at + i + k] : 0);
        if (i != zeroed)
            sum += word;
    }
    return sum;
}

// The table inflated from `at`, exactly table.sfnt_length bytes from
// exactly table.length; none where the bytes there are no such stream.
std::optional<std::vector<unsigned char>> inflated_at(std::span<const unsigned char> bytes, std::size_t at,
                                                      const Table& table)
{
    std::vector<unsigned char> out(table.sfnt_length);
    uLongf out_length = table.sfnt_length;
    uLong in_length = table.length;
    if (uncompress2(out.data(), &out_length, &bytes[at], &in_length) != Z_OK || out_length != table.sfnt_length ||
        in_length != table.length)
        return std::nullopt;
    return out;
}

// A zlib stream's two first bytes at `at`: most shifts of a deflated table stop here.
bool zlib_header_at(std::span<const unsigned char> bytes, std::size_t at)
{
    return at + 2 <= bytes.size() && (bytes[at] & 0x0F) == 8 && (bytes[at] << 8 | bytes[at + 1]) % 31 == 0;
}

// The table's checksum at `at` (the head table's checksum adjustment, its
// word at 8, taken as zero); none where a deflated table does not inflate.
std::optional<std::uint32_t> checksum_at(std::span<const unsigned char> bytes, std::size_t at, const Table& table)
{
    const std::size_t zeroed = table.tag == "head" ? 8 : SIZE_MAX;
    if (!table.deflated)
        return word_sum(bytes, at, table.length, zeroed);
    const auto sfnt = inflated_at(bytes, at, table);
    if (!sfnt)
        return std::nullopt;
    return word_sum(*sfnt, 0, sfnt->size(), zeroed);
}

// Below this length a table's checksum is summed afresh at each shift.
constexpr std::size_t rolled_from = 64;

// The shortfall (from `least` on) at which the table's checksum matches, if
// any. A large table's sum is rolled: moving its start back four bytes
// takes one word off its end and puts one on its front, so each of the four
// alignments costs one pass over the table and a step per shift.
std::optional<std::size_t> shortfall_of(std::span<const unsigned char> bytes, const Table& table, std::size_t least,
                                        std::uint64_t& budget)
{
    const std::size_t last = std::min<std::size_t>(table.offset, least + max_shortfall);
    const auto fits = [&](std::size_t shift) { return std::uint64_t{table.offset} - shift + table.length <= bytes.size(); };
    if (table.length < rolled_from || table.tag == "head" || table.deflated) {
        const std::uint64_t cost = std::uint64_t{table.length} + (table.deflated ? table.sfnt_length : 0);
        for (std::size_t shift = least; shift <= last; ++shift) {
            if (!fits(shift) || (table.deflated && !zlib_header_at(bytes, table.offset - shift)) || budget < cost)
                continue;
            budget -= cost;
            if (checksum_at(bytes, table.offset - shift, table) == table.checksum)
                return shift;
        }
        return std::nullopt;
    }
    const std::size_t words = table.length / 4;
    std::optional<std::size_t> best;
    for (std::size_t first = least; first < least + 4 && first <= last; ++first) {
        std::size_t shift = first;
        while (shift <= last && !fits(shift))
            shift += 4;
        if (shift > last || budget < table.length + max_shortfall)
            continue;
        budget -= table.length + max_shortfall;
        std::size_t at = table.offset - shift;
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i < words; ++i)
            sum += be32(&bytes[at + 4 * i]);
        while (true) {
            if (sum + word_sum(bytes, at + 4 * words, table.length % 4) == table.checksum) {
                best = std::min(best.value_or(shift), shift);
                break;
            }
            shift += 4;
            if (shift > last)
                break;
            at -= 4;
            sum += be32(&bytes[at]) - be32(&bytes[at + 4 * words]);
        }
    }
    return best;
}

enum class Flavour { sfnt, collection, woff };

Flavour flavour_of(std::span<const unsigned char> bytes)
{
    if (std::memcmp(bytes.data(), "ttcf", 4) == 0)
        return Flavour::collection;
    return std::memcmp(bytes.data(), "wOFF", 4) == 0 ? Flavour::woff : Flavour::sfnt;
}

// The table records of the font directory at `at`, added to `tables`;
// false where one does not read.
bool read_sfnt_directory(std::span<const unsigned char> bytes, std::size_t at, std::vector<Table>& tables)
{
    if (at > bytes.size() || bytes.size() - at < header_size)
        return false;
    const std::size_t count = be16(&bytes[at + 4]);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t record = at + header_size + i * record_size;
        if (record + record_size > bytes.size() || !printable_tag(&bytes[record]))
            return false;
        const std::uint32_t length = be32(&bytes[record + 12]);
        tables.push_back({std::string(reinterpret_cast<const char*>(&bytes[record]), 4), be32(&bytes[record + 4]),
                          be32(&bytes[record + 8]), length, length, false});
    }
    return true;
}

// A WOFF file's records: each table stored as it is or deflated, with the
// checksum of the table as it was.
bool read_woff_directory(std::span<const unsigned char> bytes, std::vector<Table>& tables)
{
    if (bytes.size() < woff_header_size)
        return false;
    const std::size_t count = be16(&bytes[12]);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t record = woff_header_size + i * woff_record_size;
        if (record + woff_record_size > bytes.size() || !printable_tag(&bytes[record]))
            return false;
        const std::uint32_t stored = be32(&bytes[record + 8]);
        const std::uint32_t inflated = be32(&bytes[record + 12]);
        // Deflate makes at most about 1032 bytes of one, and no font table
        // comes near 64 MiB: a larger claim is no record (nor memory to give).
        if (stored > inflated || inflated / 1032 > stored + 1 || inflated > (std::uint32_t{64} << 20))
            return false;
        tables.push_back({std::string(reinterpret_cast<const char*>(&bytes[record]), 4), be32(&bytes[record + 16]),
                          be32(&bytes[record + 4]), stored, inflated, stored < inflated});
    }
    return true;
}

// The tables of the file, each once (a collection's fonts share tables).
bool read_directories(std::span<const unsigned char> bytes, Flavour flavour, std::vector<Table>& tables)
{
    if (flavour == Flavour::woff)
        return read_woff_directory(bytes, tables);
    if (flavour == Flavour::sfnt)
        return read_sfnt_directory(bytes, 0, tables);
    const std::size_t fonts = std::min<std::size_t>(be32(&bytes[8]), max_collection_fonts);
    for (std::size_t i = 0; i < fonts; ++i) {
        const std::size_t at = header_size + 4 * i;
        if (at + 4 > bytes.size() || !read_sfnt_directory(bytes, be32(&bytes[at]), tables))
            return false;
    }
    std::sort(tables.begin(), tables.end(),
              [](const Table& a, const Table& b) { return std::tie(a.offset, a.tag) < std::tie(b.offset, b.tag); });
    tables.erase(std::unique(tables.begin(), tables.end(),
                             [](const Table& a, const Table& b) { return a.offset == b.offset && a.tag == b.tag; }),
                 tables.end());
    return true;
}

// The head table's checksum adjustment: 0xB1B0AFBA less the sum of the
// whole font's words, taken with the adjustment as zero.
bool whole_font_checksum_holds(std::span<const unsigned char> bytes, const std::vector<Table>& tables)
{
    const auto head = std::find_if(tables.begin(), tables.end(), [](const Table& t) { return t.tag == "head"; });
    if (head == tables.end() || std::uint64_t{head->offset} + 12 > bytes.size())
        return false;
    const std::size_t adjustment_at = head->offset + 8;
    const std::uint32_t sum = word_sum(bytes, 0, bytes.size(), adjustment_at);
    return 0xB1B0AFBAu - sum == be32(&bytes[adjustment_at]);
}

}  // namespace

bool recognises(std::span<const unsigned char> head)
{
    if (head.size() < 4)
        return false;
    const std::uint32_t version = be32(head.data());
    return version == 0x00010000 || version == 0x4F54544F /* OTTO */ || version == 0x74727565 /* true */ ||
           version == 0x74746366 /* ttcf */ || version == 0x774F4646 /* wOFF */;
}

FormatResult locate(std::span<const unsigned char> bytes)
{
    if (bytes.size() < header_size)
        return {};
    FormatResult result;
    result.format = "font";
    result.unit_name = "table";
    const char* why = "located only";
    const Flavour flavour = flavour_of(bytes);
    std::vector<Table> tables;
    if (!read_directories(bytes, flavour, tables)) {
        // A record that does not read: the directory lost bytes itself.
        note_damage(result, {.unit = "table directory", .offset = 0, .short_by = 0, .short_by_known = false,
                             .restored = false, .why = why});
        result.verdict = Verdict::located;
        return result;
    }
    std::sort(tables.begin(), tables.end(), [](const Table& a, const Table& b) { return a.offset < b.offset; });
    result.units = tables.size();
    // Each table's checksum, tried at shortfalls from the last one's on:
    // work bounded by a few passes over the file per table at most.
    std::uint64_t budget = 64 * std::uint64_t{bytes.size()} + (std::uint64_t{1} << 20);
    std::size_t shortfall = 0;
    const Table* unplaced = nullptr;  // a table whose checksum matched nowhere, waiting for the next
    const Table* unplaced_last = nullptr;  // and the last of those after it
    std::size_t unplaced_from = 0;
    // "loca table", "loca and glyf tables", "loca to hmtx tables".
    const auto unplaced_name = [&] {
        if (unplaced == unplaced_last)
            return unplaced->tag + " table";
        const bool two = unplaced_last == unplaced + 1;
        return unplaced->tag + (two ? " and " : " to ") + unplaced_last->tag + " tables";
    };
    for (const Table& table : tables) {
        const auto found = shortfall_of(bytes, table, shortfall, budget);
        if (!found) {
            if (!unplaced) {
                unplaced = &table;
                unplaced_from = shortfall;
            }
            unplaced_last = &table;
            continue;
        }
        if (unplaced) {
            // A checksum that matched nowhere with nothing lost after it: a
            // font's own wrong checksum (they occur), not a loss.
            if (*found > unplaced_from)
                note_damage(result, {.unit = unplaced_name(), .offset = unplaced->offset - unplaced_from,
                                     .short_by = *found - unplaced_from, .restored = false, .why = why});
            unplaced = nullptr;
        } else if (*found > shortfall) {
            note_damage(result, {.unit = "what comes before the " + table.tag + " table",
                                 .offset = table.offset - *found, .short_by = *found - shortfall, .restored = false,
                                 .why = why});
        }
        shortfall = *found;
    }
    if (unplaced) {
        // The last tables lost bytes when the file ends early by as many.
        const std::uint64_t end = std::uint64_t{unplaced_last->offset} + unplaced_last->length;
        if (end > bytes.size() + unplaced_from)
            note_damage(result, {.unit = unplaced_name(), .offset = unplaced->offset - unplaced_from,
                                 .short_by = end - bytes.size() - unplaced_from, .restored = false, .why = why});
    }
    if (flavour == Flavour::woff && !unplaced && !tables.empty()) {
        // A WOFF header gives the file's length: bytes lost after the last
        // table (its metadata, its private data) show there.
        const std::uint64_t declared = be32(&bytes[8]);
        const std::uint64_t last_end = std::uint64_t{tables.back().offset} + tables.back().length;
        if (declared > bytes.size() + shortfall && last_end >= shortfall)
            note_damage(result, {.unit = "what follows the last table", .offset = last_end - shortfall,
                                 .short_by = declared - bytes.size() - shortfall, .restored = false, .why = why});
    }
    if (result.short_units > 0) {
        result.verdict = Verdict::located;
        return result;
    }
    // Whole only where the checksum of the whole font says so: it covers
    // every byte, the directory and the padding too. A collection's fonts
    // and a WOFF file have no such checksum: never called whole.
    if (flavour != Flavour::sfnt || unplaced || shortfall > 0 || !whole_font_checksum_holds(bytes, tables))
        return {};
    result.verdict = Verdict::whole;
    return result;
}

}  // namespace kelbrin::formats::font
