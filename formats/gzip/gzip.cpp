#include "formats/gzip/gzip.h"

#include "formats/common/byte_order.h"
#include "formats/common/cr_search.h"
#include "formats/common/deflate_search.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

namespace kelbrin::formats::gzip {

namespace {

constexpr unsigned char CR = 0x0D;
constexpr unsigned char LF = 0x0A;
constexpr std::size_t trailer_size = 8;
// Units of work for the whole file's searches: as a ZIP archive's.
constexpr std::uint64_t budget_floor = std::uint64_t{16} << 20;
constexpr std::uint64_t budget_factor = 64;
// A search whose estimated cost is more than this many times the budget
// left is not started.
constexpr std::uint64_t hopeless_factor = 4;

bool header_signature_at(std::span<const unsigned char> bytes, std::size_t at)
{
    return at + 3 <= bytes.size() && bytes[at] == 0x1F && bytes[at + 1] == 0x8B && bytes[at + 2] == 8;
}

// Past a zero-terminated field from `at`, or nothing when it does not end.
std::optional<std::size_t> past_string(std::span<const unsigned char> bytes, std::size_t at)
{
    const auto nul = std::find(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end(), 0);
    if (nul == bytes.end())
        return std::nullopt;
    return static_cast<std::size_t>(nul - bytes.begin()) + 1;
}

// Where the deflate data of the member whose header is at `pos` starts, or
// nothing when no header reads there.
std::optional<std::size_t> data_start(std::span<const unsigned char> bytes, std::size_t pos)
{
    constexpr unsigned fhcrc = 2, fextra = 4, fname = 8, fcomment = 16, reserved = 0xE0;
    if (!header_signature_at(bytes, pos) || pos + 10 > bytes.size() || (bytes[pos + 3] & reserved))
        return std::nullopt;
    const unsigned flags = bytes[pos + 3];
    std::optional<std::size_t> at = pos + 10;
    if (flags & fextra) {
        if (*at + 2 > bytes.size())
            return std::nullopt;
        at = *at + 2 + le16(&bytes[*at]);
    }
    if ((flags & fname) && *at <= bytes.size())
        at = past_string(bytes, *at);
    if (at && (flags & fcomment) && *at <= bytes.size())
        at = past_string(bytes, *at);
    if (at && (flags & fhcrc))
        at = *at + 2;
    if (!at || *at > bytes.size())
        return std::nullopt;
    return at;
}

// A tar archive's headers, followed through inflated bytes as they come:
// which entry's header checked last, and whether one after it did not.
// Deflate output goes wrong from a lost byte on, so the last entry whose
// header checked is the first the damage may reach.
class TarWalk {
public:
    void add(const unsigned char* data, std::size_t size)
    {
        for (std::size_t i = 0; i < size && !stopped_;) {
            if (offset_ < next_header_) {
                const std::uint64_t skip = std::min<std::uint64_t>(next_header_ - offset_, size - i);
                offset_ += skip;
                i += static_cast<std::size_t>(skip);
                continue;
            }
            const std::size_t take = std::min(block_.size() - filled_, size - i);
            std::copy(data + i, data + i + take, block_.begin() + static_cast<std::ptrdiff_t>(filled_));
            filled_ += take;
            offset_ += take;
            i += take;
            if (filled_ == block_.size())
                read_header();
        }
    }

    bool is_tar() const { return entries_ > 0; }
    // The last entry whose header checked: its name, and where in the tar it is.
    const std::string& last_entry() const { return last_name_; }

private:
    void read_header()
    {
        filled_ = 0;
        if (std::all_of(block_.begin(), block_.end(), [](unsigned char b) { return b == 0; })) {
            next_header_ = offset_;  // an end-of-archive block: read on, in case more follows
            return;
        }
        if (!checksum_holds()) {
            stopped_ = true;
            return;
        }
        ++entries_;
        last_name_ = name();
        const std::uint64_t size = octal(124, 12);
        next_header_ = offset_ + (size + 511) / 512 * 512;
    }

    bool checksum_holds() const
    {
        std::uint64_t sum = 0;
        for (std::size_t i = 0; i < block_.size(); ++i)
            sum += (i >= 148 && i < 156) ? ' ' : block_[i];
        return sum == octal(148, 8);
    }

    std::uint64_t octal(std::size_t at, std::size_t length) const
    {
        std::uint64_t value = 0;
        for (std::size_t i = at; i < at + length && block_[i] >= '0' && block_[i] <= '7'; ++i)
            value = (value << 3) | static_cast<std::uint64_t>(block_[i] - '0');
        return std::min<std::uint64_t>(value, std::uint64_t{1} << 48);
    }

    std::string field(std::size_t at, std::size_t length) const
    {
        const auto begin = block_.begin() + static_cast<std::ptrdiff_t>(at);
        return std::string(begin, std::find(begin, begin + static_cast<std::ptrdiff_t>(length), 0));
    }

    std::string name() const
    {
        const std::string prefix = field(257, 6) == "ustar" ? field(345, 155) : std::string();
        return prefix.empty() ? field(0, 100) : prefix + "/" + field(0, 100);
    }

    std::array<unsigned char, 512> block_{};
    std::size_t filled_ = 0;
    std::uint64_t offset_ = 0;       // bytes of the tar seen
    std::uint64_t next_header_ = 0;  // where the next header starts
    std::uint64_t entries_ = 0;
    std::string last_name_;
    bool stopped_ = false;
};

// A member inflated as it is.
struct AsIs {
    bool whole = false;
    std::size_t data_end = 0;  // where inflate ended (when it did)
    bool ended = false;
    std::uint32_t crc = 0;
    std::uint64_t produced = 0;
    TarWalk tar;
};

AsIs inflate_as_is(std::span<const unsigned char> bytes, std::size_t from)
{
    AsIs member;
    z_stream stream{};
    if (inflateInit2(&stream, -15) != Z_OK)
        return member;
    std::array<unsigned char, 65536> out;
    std::size_t at = from;
    int status = Z_OK;
    while (status == Z_OK) {
        // zlib counts in uInt: feed at most 1 GiB at a time.
        const std::size_t piece = std::min<std::size_t>(bytes.size() - at, 1u << 30);
        stream.next_in = const_cast<unsigned char*>(bytes.data() + at);
        stream.avail_in = static_cast<uInt>(piece);
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        status = inflate(&stream, Z_NO_FLUSH);
        const std::size_t got = out.size() - stream.avail_out;
        at += piece - stream.avail_in;
        member.produced += got;
        member.crc = static_cast<std::uint32_t>(crc32(member.crc, out.data(), static_cast<uInt>(got)));
        member.tar.add(out.data(), got);
        if (status == Z_BUF_ERROR && got == 0)
            break;  // the bytes ran out inside the member
        if (status == Z_BUF_ERROR)
            status = Z_OK;
    }
    inflateEnd(&stream);
    member.ended = status == Z_STREAM_END;
    member.data_end = at;
    member.whole = member.ended && at + trailer_size <= bytes.size() && le32(&bytes[at]) == member.crc &&
                   le32(&bytes[at + 4]) == static_cast<std::uint32_t>(member.produced);
    return member;
}

// A member's end as it may have been: its data ends at `data_end`, its
// trailer (with a CR put back before `trailer_fix`, if any) follows.
struct MemberEnd {
    std::size_t data_end = 0;
    std::optional<std::size_t> trailer_fix;
    DeflateTarget target;
};

// The trailer that starts at `at` and ends at `end`: 8 bytes, or 7 that
// lost a CR (one way per LF among them).
std::vector<MemberEnd> trailers_ending_at(std::span<const unsigned char> bytes, std::size_t end)
{
    std::vector<MemberEnd> ends;
    if (end > bytes.size())
        return ends;
    const auto add = [&](std::size_t data_end, std::optional<std::size_t> fix) {
        std::array<unsigned char, trailer_size> trailer{};
        std::size_t t = 0;
        for (std::size_t at = data_end; at < end; ++at) {
            if (fix && *fix == at)
                trailer[t++] = CR;
            trailer[t++] = bytes[at];
        }
        ends.push_back({.data_end = data_end,
                        .trailer_fix = fix,
                        .target = {.size = le32(&trailer[4]), .size_mod_2_32 = true, .crc = le32(&trailer[0])}});
    };
    if (end >= trailer_size)
        add(end - trailer_size, std::nullopt);
    if (end >= trailer_size - 1)
        for (std::size_t at = end - (trailer_size - 1); at < end; ++at)
            if (bytes[at] == LF)
                add(end - (trailer_size - 1), at);
    return ends;
}

struct Walker {
    std::span<const unsigned char> bytes;
    bool search;
    std::uint64_t budget;
    FormatResult result;
    std::vector<std::size_t> fixes;  // CRs put back (absolute, ascending)

    void walk()
    {
        result.format = "gzip";
        result.unit_name = "member";
        std::size_t pos = 0;
        while (pos < bytes.size()) {
            if (result.units > 0 && std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(pos), bytes.end(),
                                                [](unsigned char b) { return b == 0; }))
                break;  // padding after the last member
            ++result.units;
            const std::optional<std::size_t> from = data_start(bytes, pos);
            if (!from) {
                fail(pos, "no member header reads there");
                break;
            }
            const std::optional<std::size_t> next = walk_member(pos, *from);
            if (!next)
                break;
            pos = *next;
        }
        settle();
    }

    // The member whose header is at `pos`: where the next one starts, or
    // nothing when the walk cannot go on.
    std::optional<std::size_t> walk_member(std::size_t pos, std::size_t from)
    {
        const AsIs as_is = inflate_as_is(bytes, from);
        if (as_is.whole)
            return as_is.data_end + trailer_size;
        if (as_is.ended)
            for (const MemberEnd& end : trailers_ending_at(bytes, as_is.data_end + trailer_size - 1))
                if (end.trailer_fix && end.target.crc == as_is.crc &&
                    end.target.size == static_cast<std::uint32_t>(as_is.produced)) {
                    restored(pos, {*end.trailer_fix});
                    return as_is.data_end + trailer_size - 1;
                }
        if (!search) {
            fail(pos, "not searched", as_is.tar);
            return std::nullopt;
        }
        for (const std::size_t end : possible_ends(from)) {
            if (const auto placed = place(from, end, as_is.data_end)) {
                if (placed->empty()) {
                    fail(pos, "more than one placement fits", as_is.tar);
                    return std::nullopt;
                }
                restored(pos, *placed);
                return end;
            }
        }
        fail(pos, capped_ ? "too many ways to try; the search stopped at its cap"
                          : "no placement of up to " + std::to_string(max_lost) + " lost CRs gives its length and CRC-32",
             as_is.tar);
        return std::nullopt;
    }

    // Where a broken member may end: at the next few places a member
    // header reads, and at the end of the file.
    std::vector<std::size_t> possible_ends(std::size_t from) const
    {
        std::vector<std::size_t> ends;
        // The signature and flags only: a header's names are not read
        // here (a crafted file of many would cost the square of its size).
        for (std::size_t q = from; q + 10 <= bytes.size() && ends.size() + 1 < max_member_ends; ++q) {
            q = static_cast<std::size_t>(std::find(bytes.begin() + static_cast<std::ptrdiff_t>(q), bytes.end(), 0x1F) -
                                         bytes.begin());
            if (q + 10 <= bytes.size() && header_signature_at(bytes, q) && (bytes[q + 3] & 0xE0) == 0)
                ends.push_back(q);
        }
        ends.push_back(bytes.size());
        return ends;
    }

    // What one lost CR costs to search for in the data [from, to) when the
    // data as it is stops inflating at `stops`: each LF before that point
    // is a branch inflated to the end (a branch that fails sooner costs
    // less, seldom: deflate rarely notices a misplaced byte).
    std::uint64_t cost_of_one(std::size_t from, std::size_t to, std::size_t stops) const
    {
        std::uint64_t cost = 0;
        for (std::size_t at = from; at < std::min(to, stops + 1); ++at)
            if (bytes[at] == LF)
                cost += to - at;
        return cost;
    }

    // The CRs that make the member whose data starts at `from` and which
    // ends at `end` whole, fewest first: nothing when none does within
    // the budget, an empty list when more than one way does. `stops`: where
    // the data as it is stops inflating (no CR was lost after it).
    std::optional<std::vector<std::size_t>> place(std::size_t from, std::size_t end, std::size_t stops)
    {
        const std::vector<MemberEnd> ends = trailers_ending_at(bytes, end);
        for (std::size_t total = 1; total <= max_lost; ++total) {
            for (const MemberEnd& way : ends) {
                const std::size_t in_trailer = way.trailer_fix ? 1 : 0;
                if (way.data_end < from || total < in_trailer)
                    continue;
                // A search that would need several times the budget left is
                // not started: it would only spend it (a large file's time).
                if (total > in_trailer && cost_of_one(from, way.data_end, stops) > hopeless_factor * budget) {
                    capped_ = true;
                    continue;
                }
                const DeflatePlacement placed =
                    place_in_deflate(bytes.subspan(from, way.data_end - from), total - in_trailer, way.target, budget);
                capped_ = capped_ || placed.capped;
                if (placed.fits.size() > 1)
                    return std::vector<std::size_t>{};
                if (placed.fits.size() == 1) {
                    std::vector<std::size_t> crs;
                    for (const std::size_t p : placed.fits.front())
                        crs.push_back(from + p);
                    if (way.trailer_fix)
                        crs.push_back(*way.trailer_fix);
                    return crs;
                }
                if (placed.capped)
                    return std::nullopt;
            }
        }
        return std::nullopt;
    }

    void restored(std::size_t pos, const std::vector<std::size_t>& crs)
    {
        note_damage(result, {.unit = "member " + std::to_string(result.units),
                             .offset = pos,
                             .short_by = crs.size(),
                             .restored = true,
                             .why = {}});
        fixes.insert(fixes.end(), crs.begin(), crs.end());
    }

    void fail(std::size_t pos, const std::string& why, const TarWalk& tar = {})
    {
        note_damage(result, {.unit = "member " + std::to_string(result.units),
                             .offset = pos,
                             .short_by = 0,
                             .short_by_known = false,
                             .restored = false,
                             .why = why});
        if (tar.is_tar())
            result.note = "the first tar entry the damage reaches: " + tar.last_entry();
    }

    void settle()
    {
        if (result.short_units == 0) {
            result.verdict = Verdict::whole;
        } else if (result.units_restored == result.short_units) {
            result.verdict = Verdict::restored;
            std::sort(fixes.begin(), fixes.end());
            result.restore_before = fixes;
            result.confirmation = "each member's length and CRC-32 agree";
        } else {
            result.verdict = Verdict::not_restored;
        }
    }

    bool capped_ = false;
};

FormatResult walk(std::span<const unsigned char> bytes, bool search)
{
    Walker walker{.bytes = bytes, .search = search, .budget = budget_floor + budget_factor * bytes.size(), .result = {},
                  .fixes = {}};
    walker.walk();
    return walker.result;
}

}  // namespace

bool recognises(std::span<const unsigned char> head)
{
    return header_signature_at(head, 0);
}

FormatResult verify(std::span<const unsigned char> bytes)
{
    return walk(bytes, false);
}

FormatResult restore(std::span<const unsigned char> bytes)
{
    return walk(bytes, true);
}

}  // namespace kelbrin::formats::gzip
