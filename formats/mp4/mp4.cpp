#include "formats/mp4/mp4.h"

#include "formats/common/byte_order.h"
#include "formats/common/lf_count.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace kelbrin::formats::mp4 {

namespace {

using Bytes = std::span<const unsigned char>;

constexpr unsigned char copyright = 0xA9;  // the first byte of iTunes tags: "©nam", "©cmt"

struct Box {
    std::string_view type;   // the four bytes, as they are
    std::uint64_t size = 0;  // declared, header included
    std::uint64_t header = 8;
};

bool type_byte(unsigned char c) { return (c >= 0x20 && c < 0x7F) || c == copyright; }

// The box header at `at` if it reads: a type of four printable bytes, a
// size at least its header's, within `limit` (where the parent declares
// its own end). Size 0 is "to `end`".
std::optional<Box> box_at(Bytes bytes, std::uint64_t at, std::uint64_t end, std::uint64_t limit)
{
    if (at + 8 > end)
        return std::nullopt;
    const unsigned char* p = &bytes[at];
    if (!std::all_of(p + 4, p + 8, type_byte))
        return std::nullopt;
    Box box{{reinterpret_cast<const char*>(p + 4), 4}, be32(p), 8};
    if (box.size == 1) {
        if (at + 16 > end)
            return std::nullopt;
        box.size = be64(p + 8);
        box.header = 16;
    } else if (box.size == 0) {
        box.size = end - at;
    }
    if (box.size < box.header || box.size > limit - at)
        return std::nullopt;
    return box;
}

// Types common enough that a header of one of them, read where a box
// should start, is taken on its own.
bool well_known(std::string_view type)
{
    static constexpr std::array<std::string_view, 58> known = {
        "ftyp", "moov", "mdat", "free", "skip", "wide", "udta", "trak", "mvhd", "tkhd", "mdia", "mdhd",
        "hdlr", "minf", "smhd", "vmhd", "dinf", "dref", "stbl", "stsd", "stts", "stsc", "stsz", "stz2",
        "stco", "co64", "stss", "ctts", "edts", "elst", "meta", "ilst", "data", "mean", "name", "covr",
        "iods", "uuid", "moof", "mfhd", "traf", "tfhd", "trun", "tfdt", "mvex", "trex", "mfra", "tfra",
        "mfro", "sidx", "styp", "sgpd", "sbgp", "tref", "chpl", "trkn", "disk", "keys"};
    return std::find(known.begin(), known.end(), type) != known.end() ||
           static_cast<unsigned char>(type[0]) == copyright;
}

// Boxes whose body is boxes, after how many bytes of their own fields.
std::optional<std::uint64_t> children_from(Bytes bytes, std::uint64_t at, const Box& box, std::string_view parent)
{
    static constexpr std::array<std::string_view, 16> plain = {
        "moov", "trak", "mdia", "minf", "stbl", "udta", "ilst", "edts",
        "dinf", "moof", "traf", "mvex", "mfra", "tref", "sinf", "schi"};
    if (parent == "ilst")  // each tag holds its data boxes
        return 0;
    if (std::find(plain.begin(), plain.end(), box.type) != plain.end())
        return 0;
    if (box.type == "stsd" || box.type == "dref")  // version, flags, entry count
        return 8;
    if (box.type == "meta") {
        // A full box (version and flags first), but QuickTime's has none:
        // there a child's header comes at once.
        const std::uint64_t body = at + box.header;
        const bool bare = body + 8 <= bytes.size() && be32(&bytes[body]) != 0;
        return bare ? 0 : 4;
    }
    return std::nullopt;
}

std::string type_name(std::string_view type)
{
    std::string name;
    for (const char c : type)
        name += static_cast<unsigned char>(c) == copyright ? std::string("\xC2\xA9") : std::string(1, c);
    return name;
}

class Walker {
public:
    Walker(Bytes bytes, FormatResult& result)
        : bytes_(bytes), budget_(2 * std::uint64_t{bytes.size()} + 65536),
          result_(result)
    {
    }

    // Walks the boxes in [from, end) (`end` where the parent's bytes end
    // now, `limit` where it declares them to); notes each box that came up
    // short. Returns the bytes the boxes were found to have lost.
    std::uint64_t walk(std::uint64_t from, std::uint64_t end, std::uint64_t limit, std::size_t depth,
                       std::string_view parent, const std::string& path)
    {
        std::uint64_t lost = 0;
        std::uint64_t at = from;
        while (at + 8 <= end) {
            const auto box = box_at(bytes_, at, end, limit);
            if (!box)
                break;  // not boxes (or not from here on): nothing to tell
            ++result_.units;
            const std::uint64_t declared_end = at + box->size;
            std::uint64_t short_by = 0;
            if (declared_end != end && !(declared_end < end && leads_on(declared_end, end, limit))) {
                const auto found = shortfall_of(at, *box, end, limit);
                if (!found)
                    break;
                short_by = *found;
            }
            const std::string box_path = path.empty() ? type_name(box->type) : path + "/" + type_name(box->type);
            std::uint64_t found_inside = 0;
            const auto body =
                short_by > 0 && depth < max_depth ? children_from(bytes_, at, *box, parent) : std::nullopt;
            if (body)
                found_inside = walk(at + box->header + *body, declared_end - short_by, declared_end, depth + 1,
                                    box->type, box_path);
            if (short_by > found_inside)
                note_damage(result_, {.unit = box_path + " box", .offset = at, .short_by = short_by - found_inside,
                                      .restored = false, .why = "located only"});
            lost += short_by;
            at = declared_end - short_by;
        }
        return lost;
    }

private:
    // Whether a box starts at `at` and the walk can go on from it: a well-
    // known type, or one whose own end lands on the parent's end or on a
    // header that reads.
    bool leads_on(std::uint64_t at, std::uint64_t end, std::uint64_t limit)
    {
        const auto box = box_at(bytes_, at, end, limit);
        if (!box)
            return false;
        if (well_known(box->type))
            return true;
        const std::uint64_t next = at + box->size;
        return next == end || (next < end && box_at(bytes_, next, end, limit).has_value());
    }

    // The bytes the box at `at` lost: the least shift back from its declared
    // end at which the parent's end or a box that leads on is found, no
    // more than the box holds LFs.
    std::optional<std::uint64_t> shortfall_of(std::uint64_t at, const Box& box, std::uint64_t end,
                                              std::uint64_t limit)
    {
        const std::uint64_t declared_end = at + box.size;
        const std::uint64_t body = at + box.header;
        const std::uint64_t least = declared_end > end ? declared_end - end : 1;
        const std::uint64_t most = std::min(declared_end - body, least + max_shortfall - 1);
        if (least > most)
            return std::nullopt;
        std::uint64_t lfs = lfs_in(body, declared_end - least);  // in the box as it would end: one byte less a step
        for (std::uint64_t shift = least; shift <= most; ++shift) {
            if (budget_ == 0)
                return std::nullopt;
            --budget_;
            const std::uint64_t next = declared_end - shift;
            if (shift > least)
                lfs -= bytes_[next] == 0x0A;
            if (lfs < shift)
                return std::nullopt;  // fewer LFs still at every larger shift
            if (next == end)
                return shift;
            if (leads_on(next, end, limit))
                return outermost(body, next, shift, end, limit);
        }
        return std::nullopt;
    }

    // A header found at `next` may be the first child of the box that
    // really comes next (the moov box's mvhd): the shift out to the box
    // around it, as far as one is and the LFs allow.
    std::uint64_t outermost(std::uint64_t body, std::uint64_t next, std::uint64_t shift, std::uint64_t end,
                            std::uint64_t limit)
    {
        for (bool moved = true; moved;) {
            moved = false;
            for (const std::uint64_t fields : {8, 12, 16}) {
                if (next < body + fields || lfs_in(body, next - fields) < shift + fields)
                    continue;
                const std::uint64_t outer = next - fields;
                const auto box = box_at(bytes_, outer, end, limit);
                if (box && outer + box->size >= next + 8 &&
                    children_from(bytes_, outer, *box, "") == fields - box->header) {
                    next = outer;
                    shift += fields;
                    moved = true;
                    break;
                }
            }
        }
        return shift;
    }

    // Counted only once a box needs a search: a whole file walks without.
    std::uint64_t lfs_in(std::uint64_t from, std::uint64_t to)
    {
        if (!lfs_)
            lfs_.emplace(bytes_);
        return lfs_->in(from, to);
    }

    Bytes bytes_;
    std::optional<LfCount> lfs_;
    std::uint64_t budget_;  // shifts tried, at most: two per byte of the file
    FormatResult& result_;
};

}  // namespace

bool recognises(std::span<const unsigned char> head)
{
    return head.size() >= 8 && std::memcmp(&head[4], "ftyp", 4) == 0;
}

FormatResult locate(std::span<const unsigned char> bytes)
{
    if (!recognises(bytes))
        return {};
    FormatResult result;
    result.format = "MP4";
    result.unit_name = "box";
    Walker(bytes, result).walk(0, bytes.size(), UINT64_MAX, 0, "", "");
    if (result.short_units == 0)
        return {};
    result.verdict = Verdict::located;
    return result;
}

}  // namespace kelbrin::formats::mp4
