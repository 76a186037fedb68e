#include "formats/zip/zip.h"

#include "formats/common/byte_order.h"
#include "formats/common/deflate_search.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>


namespace kelbrin::formats::zip {

namespace {

constexpr unsigned char CR = 0x0D;
constexpr std::size_t local_fixed = 30;
constexpr std::size_t central_fixed = 46;
constexpr std::size_t end_fixed = 22;
// Bytes one member may have come up short, at most.
constexpr std::size_t max_short_by = 64;
// CRs a header may have lost itself.
constexpr std::size_t header_crs = 2;
// CRs placed inside deflate data, at most (each more multiplies the work).
constexpr std::size_t max_deflate_lost = 3;
// Bytes one deflated member's search may inflate beyond its share by size.
constexpr std::uint64_t member_budget_floor = std::uint64_t{4} << 20;
// Bytes deflate data may inflate to per byte, at most.
constexpr std::uint64_t max_deflate_ratio = 1032;

constexpr std::uint32_t in_zip64 = 0xFFFFFFFFu;  // a 32-bit field whose value is in the ZIP64 extra field
constexpr std::size_t zip64_end_fixed = 56;
constexpr std::size_t zip64_locator_size = 20;

// The ZIP64 extra field (id 1) among a header's extra fields: its data, or
// an empty span.
std::span<const unsigned char> zip64_extra(const std::vector<unsigned char>& header, std::size_t from, std::size_t length)
{
    const std::size_t end = std::min(header.size(), from + length);
    for (std::size_t at = from; at + 4 <= end;) {
        const std::size_t size = le16(&header[at + 2]);
        if (at + 4 + size > end)
            break;
        if (le16(&header[at]) == 1)
            return {&header[at + 4], size};
        at += 4 + size;
    }
    return {};
}

// The 64-bit values of the fields that say they are in the ZIP64 extra
// field, which holds them in the order given; false when it lacks one.
bool take_zip64_values(std::span<const unsigned char> extra, std::initializer_list<std::uint64_t*> fields)
{
    std::size_t at = 0;
    for (std::uint64_t* field : fields) {
        if (*field != in_zip64)
            continue;
        if (at + 8 > extra.size())
            return false;
        *field = le64(&extra[at]);
        at += 8;
    }
    return true;
}

bool signature_at(std::span<const unsigned char> bytes, std::size_t at, unsigned char a, unsigned char b)
{
    return at + 4 <= bytes.size() && bytes[at] == 'P' && bytes[at + 1] == 'K' && bytes[at + 2] == a && bytes[at + 3] == b;
}

bool record_at(std::span<const unsigned char> bytes, std::size_t at)
{
    return signature_at(bytes, at, 3, 4) || signature_at(bytes, at, 1, 2) || signature_at(bytes, at, 7, 8) ||
           signature_at(bytes, at, 5, 6) || signature_at(bytes, at, 6, 6);
}

// A header of `fixed` bytes plus the variable parts its fields give (at
// `lengths`, each 2 bytes), read from `pos` with CRs put back before `fix`.
std::vector<unsigned char> header_with(std::span<const unsigned char> bytes, std::size_t pos, std::size_t fixed,
                                       std::initializer_list<std::size_t> lengths, const std::vector<std::size_t>& fix,
                                       std::size_t& taken)
{
    std::vector<unsigned char> header;
    std::size_t at = pos;
    std::size_t f = 0;
    std::size_t wanted = fixed;
    while (header.size() < wanted) {
        if (f < fix.size() && fix[f] == at) {
            header.push_back(CR);
            ++f;
        } else {
            if (at >= bytes.size())
                return {};
            header.push_back(bytes[at++]);
        }
        if (header.size() == fixed)
            for (const std::size_t l : lengths)
                wanted += le16(&header[l]);
    }
    if (f != fix.size())
        return {};
    taken = at - pos;
    return header;
}

struct Member {
    std::size_t offset = 0;        // of its local header, in the plain-repaired bytes
    std::size_t restored_offset = 0;  // in the restored file
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0;
    std::uint64_t size = 0;
    std::string name;
};


struct Walker {
    std::span<const unsigned char> bytes;
    bool search;
    SearchCaps caps;
    FormatResult result;
    std::vector<Member> members;
    std::vector<std::size_t> fixes;  // CRs put back so far (absolute, ascending)
    // Members not restored: where, and how many bytes they lack, so that
    // the offsets of what follows are still known.
    std::vector<std::pair<std::size_t, std::size_t>> unplaced;
    bool lost_track = false;
    std::uint64_t inflate_left = 0;  // bytes the deflated members' searches may still inflate

    std::size_t restored_position(std::size_t at) const
    {
        std::size_t position = at + static_cast<std::size_t>(std::lower_bound(fixes.begin(), fixes.end(), at) - fixes.begin());
        for (const auto& [where, count] : unplaced)
            if (where < at)
                position += count;
        return position;
    }

    void fail(const std::string& unit, std::size_t at, std::size_t short_by, const std::string& why)
    {
        note_damage(result, {.unit = unit, .offset = at, .short_by = short_by, .restored = false, .why = why});
    }

    // The member's data [from, to) holds `lost` fewer bytes than its
    // compressed size: the placements that make it whole (none, one, or
    // two when not decided).
    std::vector<std::vector<std::size_t>> place_data(std::size_t from, std::size_t to, std::size_t lost,
                                                     unsigned method, std::uint64_t size, std::uint32_t crc, bool& capped)
    {
        const std::span<const unsigned char> data = bytes.subspan(from, to - from);
        if (method == 0) {
            const CrSearch wanted{.head = {}, .message = data, .candidates = lost ? lf_positions(data) : std::vector<std::size_t>{},
                                  .lost = lost, .expected = crc};
            SearchResult found = search_crs(crc32_zlib_engine(), wanted, caps);
            capped = !found.complete;
            if (size != data.size() + lost)
                return {};
            if (found.fits.size() > 1)
                found.fits.resize(2);
            return found.fits;
        }
        if (method != 8 || lost > max_deflate_lost) {
            capped = lost > max_deflate_lost;
            return {};
        }
        // A member as it is is always checked (deflate's output is at most
        // 1032 times its input); a search draws on the archive's budget, at
        // most its own share of it.
        const std::uint64_t allowed =
            lost == 0 ? data.size() + data.size() * max_deflate_ratio / output_bytes_per_unit + 1
                      : std::min(inflate_left, member_budget_floor + inflate_budget_factor * data.size());
        std::uint64_t left = allowed;
        DeflatePlacement placed = place_in_deflate(data, lost, {.size = size, .size_mod_2_32 = false, .crc = crc}, left);
        if (lost > 0)
            inflate_left -= allowed - left;
        capped = placed.capped;
        return placed.fits;
    }

    // A data descriptor after the data from `data_from`, of `length` bytes
    // (24 for ZIP64 sizes), whose compressed size is at most a few bytes
    // more than the data before it; its values are taken. Its position, or 0.
    std::size_t find_descriptor(std::size_t data_from, std::size_t length, std::uint32_t& crc, std::uint64_t& compressed,
                                std::uint64_t& size)
    {
        const bool zip64 = length == 24;
        // The scan draws on the file's budget: many such members must not cost the square of the size.
        for (std::size_t q = data_from; q + length <= bytes.size() && *caps.budget > 0; ++q, --*caps.budget) {
            if (!signature_at(bytes, q, 7, 8))
                continue;
            const std::uint64_t declared = zip64 ? le64(&bytes[q + 8]) : le32(&bytes[q + 8]);
            if (declared >= q - data_from && declared - (q - data_from) <= max_short_by && record_at(bytes, q + length)) {
                crc = le32(&bytes[q + 4]);
                compressed = declared;
                size = zip64 ? le64(&bytes[q + 16]) : le32(&bytes[q + 12]);
                return q;
            }
        }
        return 0;
    }

    // Where the next record starts after a member's data ending at `at`:
    // past its data descriptor, where it has one.
    std::size_t after_data(std::size_t at, unsigned flags, std::size_t descriptor_size) const
    {
        return (flags & 8) && signature_at(bytes, at, 7, 8) ? at + descriptor_size : at;
    }

    // The local header and data at pos; the position after them, or 0.
    std::size_t walk_member(std::size_t pos)
    {
        for (const auto& fix : small_insertions(bytes, pos + 4, std::min(bytes.size(), pos + local_fixed + 4), header_crs)) {
            std::size_t taken = 0;
            const std::vector<unsigned char> header = header_with(bytes, pos, local_fixed, {26, 28}, fix, taken);
            if (header.empty())
                continue;
            const unsigned flags = le16(&header[6]);
            const unsigned method = le16(&header[8]);
            std::uint32_t crc = le32(&header[14]);
            std::uint64_t compressed = le32(&header[18]);
            std::uint64_t size = le32(&header[22]);
            const std::size_t data_from = pos + taken;
            // ZIP64: the local header's extra field holds both sizes.
            const bool zip64 = compressed == in_zip64 || size == in_zip64;
            if (zip64 && !take_zip64_values(zip64_extra(header, local_fixed + le16(&header[26]), le16(&header[28])),
                                            {&size, &compressed}))
                continue;
            const std::size_t descriptor_size = zip64 ? 24 : 16;
            // Sizes only in a data descriptor after the data.
            std::size_t descriptor = 0;
            if ((flags & 8) && compressed == 0) {
                descriptor = find_descriptor(data_from, descriptor_size, crc, compressed, size);
                if (descriptor == 0)
                    continue;
            }
            for (std::size_t lost = 0; lost <= max_short_by; ++lost) {
                if (lost > compressed)
                    break;  // more than its data: the walk would not move on
                if (compressed - lost > bytes.size() - std::min(bytes.size(), data_from))
                    continue;  // a size (ZIP64: 64 bits) past the end of the file
                const std::size_t data_to = data_from + static_cast<std::size_t>(compressed - lost);
                if (descriptor != 0 && data_to != descriptor)
                    continue;
                if (data_to > bytes.size() || !record_at(bytes, data_to))
                    continue;
                bool capped = false;
                const auto fits = (lost > 0 && !search) ? std::vector<std::vector<std::size_t>>{}
                                                        : place_data(data_from, data_to, lost, method, size, crc, capped);
                const std::string unit = "member " + std::string(header.begin() + local_fixed, header.begin() + local_fixed + le16(&header[26]));
                if (fits.size() != 1) {
                    if (!fix.empty())
                        continue;  // the header as read may be the wrong one
                    const std::string why = fits.size() > 1 ? "more than one placement fits"
                                            : !search && lost > 0 ? "not searched"
                                            : capped ? "too many ways to try; the search stopped at its cap"
                                                     : "no placement of the lost CRs gives its size and CRC-32";
                    fail(unit, pos, lost, why);
                    record_member(pos, header, crc, compressed, size);
                    unplaced.emplace_back(pos, lost);
                    return after_data(descriptor ? descriptor : data_to, flags, descriptor_size);
                }
                if (lost + fix.size() > 0)
                    note_damage(result, {.unit = unit, .offset = pos, .short_by = lost + fix.size(), .restored = true, .why = {}});
                fixes.insert(fixes.end(), fix.begin(), fix.end());
                for (const std::size_t p : fits.front())
                    fixes.push_back(data_from + p);
                record_member(pos, header, crc, compressed, size);
                return after_data(descriptor ? descriptor : data_to, flags, descriptor_size);
            }
        }
        fail("member", pos, 0, "its sizes lead to no record");
        return 0;
    }

    void record_member(std::size_t pos, const std::vector<unsigned char>& header, std::uint32_t crc,
                       std::uint64_t compressed, std::uint64_t size)
    {
        ++result.units;
        members.push_back({.offset = pos,
                           .restored_offset = restored_position(pos),
                           .crc = crc,
                           .compressed = compressed,
                           .size = size,
                           .name = std::string(header.begin() + local_fixed, header.begin() + local_fixed + le16(&header[26]))});
    }

    // A central directory entry read whole says what member `m` is: its
    // checksum, sizes, offset (as restored) and name. Sizes and offset may
    // be in its ZIP64 extra field.
    static bool agrees_with_member(const std::vector<unsigned char>& entry, const Member& m)
    {
        std::uint64_t compressed = le32(&entry[20]);
        std::uint64_t size = le32(&entry[24]);
        std::uint64_t offset = le32(&entry[42]);
        const std::size_t name_length = le16(&entry[28]);
        const auto extra = zip64_extra(entry, central_fixed + name_length, le16(&entry[30]));
        if (!take_zip64_values(extra, {&size, &compressed, &offset}))
            return false;
        const std::string name(entry.begin() + central_fixed, entry.begin() + central_fixed + name_length);
        return le32(&entry[16]) == m.crc && compressed == m.compressed && size == m.size && offset == m.restored_offset &&
               name == m.name;
    }

    // A central directory entry at pos agreeing with member `index`; the position after it, or 0.
    std::size_t walk_entry(std::size_t pos, std::size_t index)
    {
        std::vector<std::size_t> agreeing;
        std::size_t after = 0;
        int matches = 0;
        for (const auto& fix : small_insertions(bytes, pos + 4, std::min(bytes.size(), pos + central_fixed + 4), header_crs)) {
            std::size_t taken = 0;
            const std::vector<unsigned char> entry = header_with(bytes, pos, central_fixed, {28, 30, 32}, fix, taken);
            if (entry.empty() || !record_at(bytes, pos + taken))
                continue;
            if (index < members.size() && !agrees_with_member(entry, members[index]))
                continue;
            if (++matches == 1) {
                agreeing = fix;
                after = pos + taken;
            }
            if (fix.empty())
                break;  // as it is, it agrees: no other reading needed
        }
        if (matches == 0 || (matches > 1 && !agreeing.empty())) {
            fail("directory entry " + std::to_string(index + 1), pos, 0,
                 matches ? "more than one reading agrees with its member" : "it agrees with no member");
            return 0;
        }
        take_record_fix("directory entry " + std::to_string(index + 1), pos, agreeing);
        return after;
    }

    // A record read with CRs put back before `fix`: named, and the CRs
    // kept when restoring.
    void take_record_fix(const std::string& unit, std::size_t pos, const std::vector<std::size_t>& fix)
    {
        if (fix.empty())
            return;
        note_damage(result, {.unit = unit, .offset = pos, .short_by = fix.size(), .restored = search,
                             .why = search ? "" : "not searched"});
        if (search)
            fixes.insert(fixes.end(), fix.begin(), fix.end());
    }

    static bool agrees(std::uint64_t field, std::uint64_t see_zip64, std::uint64_t value)
    {
        return field == value || field == see_zip64;
    }

    // The ZIP64 end record at pos and the locator after it, agreeing with the
    // directory as restored; the position after them, or 0.
    std::size_t walk_zip64_end(std::size_t pos, std::size_t directory_from)
    {
        const std::size_t directory_restored = restored_position(directory_from);
        const std::size_t directory_size = restored_position(pos) - directory_restored;
        for (const auto& fix : small_insertions(bytes, pos + 4, std::min(bytes.size(), pos + zip64_end_fixed), header_crs)) {
            std::size_t taken = 0;
            const std::vector<unsigned char> end = header_with(bytes, pos, zip64_end_fixed, {}, fix, taken);
            if (end.empty() || le64(&end[4]) < zip64_end_fixed - 12 || le64(&end[4]) > bytes.size())
                continue;
            const std::size_t locator = pos + taken + static_cast<std::size_t>(le64(&end[4])) - (zip64_end_fixed - 12);
            if (le64(&end[32]) != members.size() || le64(&end[40]) != directory_size ||
                le64(&end[48]) != directory_restored || !signature_at(bytes, locator, 6, 7) ||
                locator + zip64_locator_size > bytes.size() || le64(&bytes[locator + 8]) != restored_position(pos))
                continue;
            take_record_fix("ZIP64 end record", pos, fix);
            return locator + zip64_locator_size;
        }
        fail("ZIP64 end record", pos, 0, "it agrees with no reading of the directory");
        return 0;
    }

    void walk_end(std::size_t pos, std::size_t directory_from, std::size_t directory_to)
    {
        const std::size_t directory_restored = restored_position(directory_from);
        const std::size_t directory_size = restored_position(directory_to) - directory_restored;
        for (const auto& fix : small_insertions(bytes, pos + 4, std::min(bytes.size(), pos + end_fixed), header_crs)) {
            std::size_t taken = 0;
            const std::vector<unsigned char> end = header_with(bytes, pos, end_fixed, {20}, fix, taken);
            if (end.empty() || pos + taken != bytes.size())
                continue;
            // Where a ZIP64 end record came first, these may say "see it".
            if (!agrees(le16(&end[10]), 0xFFFF, members.size()) || !agrees(le32(&end[12]), in_zip64, directory_size) ||
                !agrees(le32(&end[16]), in_zip64, directory_restored))
                continue;
            take_record_fix("end record", pos, fix);
            return;
        }
        fail("end record", pos, 0, "it agrees with no reading of the directory");
    }

    void walk()
    {
        result.format = "ZIP";
        result.unit_name = "member";
        if (!signature_at(bytes, 0, 3, 4))
            return;
        result.verdict = Verdict::whole;
        std::size_t pos = 0;
        while (signature_at(bytes, pos, 3, 4)) {
            const std::size_t next = walk_member(pos);
            if (next == 0) {
                lost_track = true;
                break;
            }
            std::sort(fixes.begin(), fixes.end());
            pos = next;
        }
        if (!lost_track) {
            const std::size_t directory_from = pos;
            for (std::size_t index = 0; signature_at(bytes, pos, 1, 2); ++index) {
                const std::size_t next = walk_entry(pos, index);
                std::sort(fixes.begin(), fixes.end());
                if (next == 0) {
                    lost_track = true;
                    break;
                }
                pos = next;
            }
            const std::size_t directory_to = pos;
            if (!lost_track && signature_at(bytes, pos, 6, 6)) {
                const std::size_t next = walk_zip64_end(pos, directory_from);
                lost_track = next == 0;
                pos = lost_track ? pos : next;
            }
            if (!lost_track && signature_at(bytes, pos, 5, 6))
                walk_end(pos, directory_from, directory_to);
            else if (!lost_track)
                fail("end record", pos, 0, "not where the directory ends");
        }
        if (lost_track)
            result.note = "the records cannot be followed past byte " + std::to_string(pos);
        const bool all_restored = result.short_units == result.units_restored;
        result.verdict = !all_restored ? Verdict::not_restored : result.short_units > 0 ? Verdict::restored : Verdict::whole;
        if (result.verdict == Verdict::restored)
            result.restore_before = fixes;
    }
};

}  // namespace

bool recognises(std::span<const unsigned char> head)
{
    return signature_at(head, 0, 3, 4);
}

FormatResult verify(std::span<const unsigned char> bytes)
{
    std::uint64_t budget = 0;
    Walker walker{.bytes = bytes, .search = false, .caps = with_budget({}, bytes.size(), budget), .result = {}, .members = {}, .fixes = {}, .unplaced = {},
                  .inflate_left = inflate_budget_floor + inflate_budget_factor * bytes.size()};
    walker.walk();
    return walker.result;
}

FormatResult restore(std::span<const unsigned char> bytes, const SearchCaps& caps)
{
    std::uint64_t budget = 0;
    Walker walker{.bytes = bytes, .search = true, .caps = with_budget(caps, bytes.size(), budget), .result = {}, .members = {}, .fixes = {}, .unplaced = {},
                  .inflate_left = inflate_budget_floor + inflate_budget_factor * bytes.size()};
    walker.walk();
    return walker.result;
}

}  // namespace kelbrin::formats::zip
