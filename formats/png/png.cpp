#include "formats/png/png.h"

#include "formats/common/byte_order.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <string>

#ifdef KELBRIN_HAVE_ZLIB
#include <zlib.h>
#endif

namespace kelbrin::formats::png {

namespace {

constexpr unsigned char LF = 0x0A;
constexpr std::array<unsigned char, 8> signature{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr std::array<unsigned char, 7> signature_lost{0x89, 'P', 'N', 'G', 0x0A, 0x1A, 0x0A};
// Bytes one chunk may have come up short, at most: a 64 KiB chunk of
// random-like data loses about one.
constexpr std::size_t max_short_by = 64;
// CRs a chunk's length and type fields may have lost themselves.
constexpr std::size_t header_crs = 2;
// Ways of choosing among IDAT chunks with more than one fitting placement
// tried against the image data.
constexpr std::size_t max_image_tries = 16;
// Where a chunk was damaged in more ways than lost CRs, a CRC-32 fits one
// of the ways tried by chance with odds of ways / 2^32. A chunk whose one
// fit was found among at most this many ways (odds at most 2^-20) is taken
// on its CRC; the image data is decoded to confirm only chunks tried more
// ways or fitted more than one way.
constexpr std::uint64_t max_ways_taken_on_crc = 4096;

bool is_type(const unsigned char* p)
{
    return std::all_of(p, p + 4, [](unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

// A chunk may start at `at`: its type is where it should be, or one byte
// early (its length lost a CR); or the file ends there.
bool plausible_next(std::span<const unsigned char> bytes, std::size_t at)
{
    if (at == bytes.size())
        return true;
    return (at + 8 <= bytes.size() && is_type(&bytes[at + 4])) || (at + 7 <= bytes.size() && is_type(&bytes[at + 3]));
}

std::size_t lfs_between(std::span<const unsigned char> bytes, std::size_t from, std::size_t to)
{
    return static_cast<std::size_t>(std::count(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                                               bytes.begin() + static_cast<std::ptrdiff_t>(to), LF));
}

std::vector<std::size_t> shifted(const std::vector<std::size_t>& positions, std::size_t by)
{
    std::vector<std::size_t> out;
    for (const std::size_t p : positions)
        out.push_back(p + by);
    return out;
}

// One chunk as walked: where it is, and the CRs it gets back.
struct Chunk {
    std::string type;
    std::uint32_t length = 0;
    std::size_t data_from = 0;  // in the plain-repaired bytes
    std::size_t data_to = 0;
    std::size_t next = 0;       // where the next chunk starts
    std::size_t short_by = 0;
    std::vector<std::size_t> header_and_crc;            // CRs back in its length, type and CRC fields
    std::vector<std::vector<std::size_t>> data_fits;  // placements in its data that fit its CRC (absolute)
    std::uint64_t ways_tried = 0;                     // placements its CRC was tried against, over every reading
    std::array<unsigned char, 8> header{};
};

struct Walk {
    FormatResult result;
    std::vector<Chunk> chunks;
    bool structure_lost = false;
};

// Tries to make the chunk at `pos` whole, for a header read with CRs put
// back at `header_fix`, `short_by` bytes short in all. Fills `chunk` and
// returns true on a fit; `capped` says the search gave up somewhere.
bool try_chunk(std::span<const unsigned char> bytes, std::size_t pos, const std::vector<std::size_t>& header_fix,
               std::size_t short_by, bool search, const SearchCaps& caps, Chunk& chunk, bool& capped)
{
    const std::size_t h = header_fix.size();
    const std::size_t data_from = pos + 8 - h;
    const std::size_t next = data_from + chunk.length + 4 - (short_by - h);
    const std::string& type = chunk.type;
    if (next == bytes.size() && type != "IEND")
        return false;
    const std::span<const unsigned char> type_bytes(chunk.header.data() + 4, 4);
    for (std::size_t crc_lost = 0; crc_lost <= 1 && crc_lost + h <= short_by; ++crc_lost) {
        const std::size_t crc_from = next - (4 - crc_lost);
        if (crc_from < data_from)
            continue;
        const std::size_t data_lost = short_by - h - crc_lost;
        for (const auto& crc_fix : small_insertions(bytes, crc_from, next, crc_lost)) {
            if (crc_fix.size() != crc_lost)
                continue;
            const std::vector<unsigned char> crc_field = with_crs(bytes.subspan(crc_from, next - crc_from), shifted(crc_fix, 0 - crc_from));
            const std::span<const unsigned char> data = bytes.subspan(data_from, crc_from - data_from);
            if (!search && data_lost > 0)
                continue;
            const CrSearch wanted{.head = type_bytes,
                                  .message = data,
                                  .candidates = data_lost > 0 ? lf_positions(data) : std::vector<std::size_t>{},
                                  .lost = data_lost,
                                  .expected = be32(crc_field.data())};
            const SearchResult found = search_crs(crc32_zlib_engine(), wanted, caps);
            capped = capped || !found.complete;
            // A search the cap stopped ruled nothing out: its chunk is decoded.
            chunk.ways_tried += found.complete ? found.tried : max_ways_taken_on_crc + 1;
            if (found.fits.empty())
                continue;
            chunk.data_from = data_from;
            chunk.data_to = crc_from;
            chunk.next = next;
            chunk.short_by = short_by;
            chunk.header_and_crc = header_fix;
            chunk.header_and_crc.insert(chunk.header_and_crc.end(), crc_fix.begin(), crc_fix.end());
            chunk.data_fits.clear();
            for (const auto& fit : found.fits)
                chunk.data_fits.push_back(shifted(fit, data_from));
            return true;
        }
    }
    return false;
}

Walk walk(std::span<const unsigned char> bytes, bool search, const SearchCaps& caps)
{
    Walk walk;
    FormatResult& result = walk.result;
    result.format = "PNG";
    result.unit_name = "chunk";
    std::size_t pos = 0;
    if (bytes.size() >= 8 && std::equal(signature.begin(), signature.end(), bytes.begin())) {
        pos = 8;
    } else if (bytes.size() >= 7 && std::equal(signature_lost.begin(), signature_lost.end(), bytes.begin())) {
        pos = 7;
        result.restore_before.push_back(4);
        note_damage(result, {.unit = "signature", .offset = 0, .short_by = 1, .restored = true, .why = {}});
    } else {
        return walk;
    }
    result.verdict = result.short_units > 0 ? Verdict::restored : Verdict::whole;

    bool seen_end = false;
    while (pos < bytes.size() && !seen_end) {
        Chunk chunk;
        bool fitted = false;
        bool capped = false;
        std::size_t fallback_next = 0;
        std::size_t fallback_short = 0;
        bool fallback_exact = false;
        std::string fallback_type;
        for (const auto& header_fix : small_insertions(bytes, pos, std::min(bytes.size(), pos + 8), header_crs)) {
            const std::size_t h = header_fix.size();
            if (pos + 8 - h > bytes.size() || (h > 0 && header_fix.back() >= pos + 8 - h))
                continue;  // past the end, or a CR that would fall outside the header
            const std::vector<unsigned char> header = with_crs(bytes.subspan(pos, 8 - h), shifted(header_fix, 0 - pos));
            if (!is_type(&header[4]) || be32(header.data()) > 0x7FFFFFFFu)
                continue;
            std::copy(header.begin(), header.end(), chunk.header.begin());
            chunk.length = be32(header.data());
            chunk.type.assign(header.begin() + 4, header.end());
            const std::size_t data_from = pos + 8 - h;
            // Every shortness is looked at, so that one no CR can explain is still measured.
            const std::size_t span_end = std::min(bytes.size(), data_from + std::size_t{chunk.length} + 4);
            std::optional<std::size_t> lfs;  // counted only once a shortness is tried: most chunks are whole
            for (std::size_t lost = 0; lost <= max_short_by && !fitted; ++lost) {
                if (lost > std::size_t{chunk.length} + 1)
                    break;  // more than its data (and a CR of its CRC field): the walk would not move on
                const std::size_t next = data_from + chunk.length + 4 - lost;
                if (next > bytes.size() || !plausible_next(bytes, next))
                    continue;
                // Not restored, the walk goes on where the next chunk's type is
                // where it belongs, else where it is a byte early.
                const bool exact = next == bytes.size() || (next + 8 <= bytes.size() && is_type(&bytes[next + 4]));
                if (fallback_next == 0 || (exact && !fallback_exact)) {
                    fallback_next = next;
                    fallback_short = lost + h;
                    fallback_type = chunk.type;
                    fallback_exact = exact;
                }
                if (lost > 0 && !lfs)
                    lfs = lfs_between(bytes, data_from, span_end);
                if (lost == 0 || lost <= *lfs)
                    fitted = try_chunk(bytes, pos, header_fix, lost + h, search, caps, chunk, capped);
            }
            if (fitted)
                break;
        }
        ++result.units;
        if (fitted) {
            if (chunk.short_by > 0) {
                note_damage(result, {.unit = chunk.type + " chunk", .offset = pos, .short_by = chunk.short_by, .restored = true, .why = {}});
                result.verdict = Verdict::restored;
            }
            seen_end = chunk.type == "IEND";
            pos = chunk.next;
            walk.chunks.push_back(std::move(chunk));
            continue;
        }
        result.verdict = Verdict::not_restored;
        if (fallback_next == 0) {
            note_damage(result, {.unit = "chunk", .offset = pos, .short_by = 0, .why = "its length leads to no chunk"});
            result.note = "the chunks cannot be followed past byte " + std::to_string(pos);
            walk.structure_lost = true;
            break;
        }
        const std::string why = !search ? "not searched"
                                : capped ? "too many ways to try; the search stopped at its cap"
                                         : "no placement of the lost CRs fits its CRC-32";
        note_damage(result, {.unit = fallback_type + " chunk", .offset = pos, .short_by = fallback_short, .why = why});
        seen_end = fallback_type == "IEND";
        pos = fallback_next;
    }
    if (!walk.structure_lost && pos < bytes.size()) {
        result.verdict = Verdict::not_restored;
        result.note = std::to_string(bytes.size() - pos) + " bytes after the end chunk";
    }
    return walk;
}

#ifdef KELBRIN_HAVE_ZLIB
struct ImageShape {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> passes;  // rows, bytes per row (with the filter byte)
    std::uint64_t total = 0;
};

bool shape_of(const Chunk& ihdr, std::span<const unsigned char> bytes, ImageShape& shape)
{
    if (ihdr.type != "IHDR" || ihdr.data_to - ihdr.data_from != 13 || !ihdr.data_fits.front().empty())
        return false;
    const unsigned char* p = &bytes[ihdr.data_from];
    const std::uint64_t width = be32(p);
    const std::uint64_t height = be32(p + 4);
    const unsigned depth = p[8];
    const unsigned colour = p[9];
    const unsigned interlace = p[12];
    static constexpr unsigned channels_of[7] = {1, 0, 3, 1, 2, 0, 4};
    if (colour > 6 || channels_of[colour] == 0 || depth == 0 || depth > 16 || interlace > 1)
        return false;
    const std::uint64_t bits_per_pixel = std::uint64_t{channels_of[colour]} * depth;
    const auto add = [&](std::uint64_t w, std::uint64_t h) {
        if (w > 0 && h > 0) {
            shape.passes.push_back({h, (w * bits_per_pixel + 7) / 8 + 1});
            shape.total += h * ((w * bits_per_pixel + 7) / 8 + 1);
        }
    };
    if (interlace == 0) {
        add(width, height);
    } else {
        static constexpr unsigned x0[7] = {0, 4, 0, 2, 0, 1, 0}, dx[7] = {8, 8, 4, 4, 2, 2, 1};
        static constexpr unsigned y0[7] = {0, 0, 4, 0, 2, 0, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
        for (int i = 0; i < 7; ++i)
            add((width + dx[i] - 1 - x0[i]) / dx[i], (height + dy[i] - 1 - y0[i]) / dy[i]);
    }
    return true;
}

// The image data, handed over in pieces, inflates to exactly the rows the
// header gives, with zlib's Adler-32 agreeing and every row's filter byte
// one of the five.
bool image_decodes(std::span<const std::span<const unsigned char>> pieces, const ImageShape& shape)
{
    z_stream stream{};
    if (inflateInit(&stream) != Z_OK)
        return false;
    std::array<unsigned char, 65536> out{};
    std::size_t next_piece = 0;
    std::uint64_t produced = 0;
    std::size_t pass = 0;
    std::uint64_t row = 0;
    std::uint64_t next_filter = 0;  // offset of the next row's filter byte
    bool good = true;
    int status = Z_OK;
    while (good && status == Z_OK) {
        if (stream.avail_in == 0 && next_piece < pieces.size()) {
            stream.next_in = const_cast<unsigned char*>(pieces[next_piece].data());
            stream.avail_in = static_cast<uInt>(pieces[next_piece].size());
            ++next_piece;
        }
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        status = inflate(&stream, Z_NO_FLUSH);
        const std::uint64_t got = out.size() - stream.avail_out;
        if (produced + got > shape.total) {
            good = false;  // more than the image holds: not this image's data
            break;
        }
        while (pass < shape.passes.size() && next_filter < produced + got) {
            if (out[next_filter - produced] > 4)
                good = false;
            next_filter += shape.passes[pass].second;
            if (++row == shape.passes[pass].first) {
                row = 0;
                ++pass;
            }
        }
        produced += got;
        if (status == Z_BUF_ERROR && got == 0) {
            if (stream.avail_in > 0 || next_piece == pieces.size())
                break;
            status = Z_OK;  // this piece is used up: on to the next
        }
    }
    inflateEnd(&stream);
    return good && status == Z_STREAM_END && produced == shape.total;
}

// The IDAT chunks' data with the CRs of one placement each put back, as
// pieces of the file's bytes and single CRs: nothing is copied.
std::vector<std::span<const unsigned char>> image_data_pieces(std::span<const unsigned char> bytes,
                                                               const std::vector<Chunk*>& idats,
                                                               const std::vector<std::size_t>& pick)
{
    static constexpr unsigned char cr = '\r';
    std::vector<std::span<const unsigned char>> pieces;
    for (std::size_t i = 0; i < idats.size(); ++i) {
        std::size_t from = idats[i]->data_from;
        for (const std::size_t before : idats[i]->data_fits[pick[i]]) {
            pieces.push_back(bytes.subspan(from, before - from));
            pieces.emplace_back(&cr, 1);
            from = before;
        }
        pieces.push_back(bytes.subspan(from, idats[i]->data_to - from));
    }
    return pieces;
}

// Chooses, among the IDAT chunks' fitting placements, those with which the
// image decodes; false when none or more than one way does.
bool confirm_image(Walk& walk, std::span<const unsigned char> bytes)
{
    ImageShape shape;
    if (walk.chunks.empty() || !shape_of(walk.chunks.front(), bytes, shape))
        return false;
    std::vector<Chunk*> idats;
    std::size_t ways = 1;
    for (Chunk& chunk : walk.chunks)
        if (chunk.type == "IDAT") {
            idats.push_back(&chunk);
            ways = std::min(max_image_tries + 1, ways * chunk.data_fits.size());
        }
    if (idats.empty() || ways > max_image_tries)
        return false;
    std::vector<std::size_t> chosen;
    std::size_t decoding = 0;
    for (std::size_t way = 0; way < ways; ++way) {
        std::vector<std::size_t> pick;
        std::size_t rest = way;
        for (Chunk* idat : idats) {
            pick.push_back(rest % idat->data_fits.size());
            rest /= idat->data_fits.size();
        }
        if (image_decodes(image_data_pieces(bytes, idats, pick), shape)) {
            ++decoding;
            chosen = pick;
        }
    }
    if (decoding != 1)
        return false;
    for (std::size_t i = 0; i < idats.size(); ++i) {
        auto fit = idats[i]->data_fits[chosen[i]];
        idats[i]->data_fits = {fit};
    }
    return true;
}
#endif

void gather_restorations(Walk& walk)
{
    for (const Chunk& chunk : walk.chunks) {
        auto& to = walk.result.restore_before;
        to.insert(to.end(), chunk.header_and_crc.begin(), chunk.header_and_crc.end());
        to.insert(to.end(), chunk.data_fits.front().begin(), chunk.data_fits.front().end());
    }
    std::sort(walk.result.restore_before.begin(), walk.result.restore_before.end());
}

}  // namespace

bool recognises(std::span<const unsigned char> head)
{
    return (head.size() >= 8 && std::equal(signature.begin(), signature.end(), head.begin())) ||
           (head.size() >= 7 && std::equal(signature_lost.begin(), signature_lost.end(), head.begin()));
}

FormatResult verify(std::span<const unsigned char> bytes)
{
    std::uint64_t budget = 0;
    Walk w = walk(bytes, false, with_budget({}, bytes.size(), budget));
    if (w.result.verdict == Verdict::restored)  // a signature that lost its CR, nothing else
        w.result.verdict = Verdict::not_restored;
    w.result.restore_before.clear();
    return w.result;
}

FormatResult restore(std::span<const unsigned char> bytes, const SearchCaps& caps)
{
    std::uint64_t budget = 0;
    Walk w = walk(bytes, true, with_budget(caps, bytes.size(), budget));
    if (w.result.verdict != Verdict::restored) {
        w.result.restore_before.clear();  // a signature's CR alone does not make the file whole
        return w.result;
    }
#ifdef KELBRIN_HAVE_ZLIB
    const bool idat_in_doubt = std::any_of(w.chunks.begin(), w.chunks.end(), [](const Chunk& c) {
        return c.type == "IDAT" && (c.data_fits.size() > 1 || (c.short_by > 0 && c.ways_tried > max_ways_taken_on_crc));
    });
    if (idat_in_doubt && !confirm_image(w, bytes)) {
        w.result.verdict = Verdict::not_restored;
        w.result.note = "the image data does not decode with the CRs the chunk checksums allow";
        w.result.restore_before.clear();
        for (UnitDamage& damage : w.result.damaged)
            if (damage.unit == "IDAT chunk" && damage.restored) {
                damage.restored = false;
                damage.why = "the image data does not confirm it";
                --w.result.units_restored;
            }
        return w.result;
    }
    gather_restorations(w);
#else
    w.result.verdict = Verdict::not_built_in;
    w.result.note = "restoring PNG is not built in (no zlib)";
    w.result.restore_before.clear();
#endif
    return w.result;
}

}  // namespace kelbrin::formats::png
