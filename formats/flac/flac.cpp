/*
 * Walks a FLAC stream whose CRs before LFs may be lost, names the metadata blocks and frames that
 * came up short, and finds where the CRs go back. Walker::walk() follows the metadata first, then
 * pairs each frame with the next header that continues its numbering, and mend_frame() tries CR
 * placements between the two against the CRC-16 and frame_decodes(). Frames with several fitting
 * placements wait in a list until the whole stream has been walked, when the audio's MD5 picks
 * among them. Positions throughout are those of the bytes as given, before a CR is put back.
 * verify() and restore() run the same walk, without and with the search.
 */
#include "formats/flac/flac.h"

#include "formats/common/byte_order.h"
#include "formats/flac/audio_md5.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <string>

namespace kelbrin::formats::flac {

namespace {

constexpr unsigned char LF = 0x0A;
// CRs one frame may have lost, at most, tried one count after another.
constexpr std::size_t max_lost = 8;
// Fits of a frame's CRC-16 decoded, at most, per count of lost CRs.
constexpr std::size_t max_fits_decoded = 256;
// Ways of placing the CRs of the frames that pass both their checks, left
// to the audio's MD5 to decide between, at most (the stream is decoded
// once, the MD5 taken once per way from where they part); and the ways
// times the file's bytes, at most.
constexpr std::size_t max_md5_ways = 256;
constexpr std::uint64_t max_md5_bytes = std::uint64_t{256} << 20;

// What a frame header says, as far as finding the next frame and decoding this one need it. The
// sample rate is kept as its code, since it is just compared between frames.
struct Header {
    std::size_t length = 0;      // bytes, the CRC-8 included
    unsigned block_size = 0;
    unsigned channels = 0;
    unsigned assignment = 0;     // 0-7 independent, 8 left/side, 9 side/right, 10 mid/side
    unsigned bits_per_sample = 0;  // 0: STREAMINFO's
    bool variable = false;       // numbered by sample, not by frame
    std::uint64_t number = 0;
    unsigned rate_code = 0;
};

// The frame header at the start of `bytes`, its CRC-8 right.
std::optional<Header> parse_header(std::span<const unsigned char> bytes)
{
    // Fourteen sync bits and a reserved zero; the lowest bit of the second byte is left out of the
    // mask because it tells the numbering. Six bytes are the least a header takes: four fixed, one
    // of number, the CRC-8.
    if (bytes.size() < 6 || bytes[0] != 0xFF || (bytes[1] & 0xFE) != 0xF8)
        return std::nullopt;
    Header h;
    h.variable = bytes[1] & 1;
    const unsigned size_code = bytes[2] >> 4;
    h.rate_code = bytes[2] & 0x0F;
    h.assignment = bytes[3] >> 4;
    const unsigned depth_code = (bytes[3] >> 1) & 7;
    // Reserved or forbidden codes. Refusing them here weeds out audio bytes that merely look like
    // a sync code.
    if (size_code == 0 || h.rate_code == 15 || h.assignment > 10 || depth_code == 3 || (bytes[3] & 1))
        return std::nullopt;
    h.channels = h.assignment < 8 ? h.assignment + 1 : 2;
    // Entry 0 stands for the depth in STREAMINFO; code 3 was refused above.
    static constexpr unsigned depths[8] = {0, 8, 12, 0, 16, 20, 24, 32};
    h.bits_per_sample = depths[depth_code];
    std::size_t at = 4;
    // The frame or sample number, UTF-8 coded.
    const unsigned first = bytes[at++];
    int more = 0;
    if (first < 0x80) {
        h.number = first;
    } else if (first >= 0xC0 && first < 0xFE) {
        // The leading ones count the bytes of the number, this one included. For C4 80 there are
        // two, so one more byte follows: C4 gives 4, and 4 << 6 | 0 makes 256.
        more = std::countl_one(static_cast<unsigned char>(first)) - 1;
        h.number = first & (0x3F >> more);
    } else {
        return std::nullopt;
    }
    if (more > (h.variable ? 6 : 5))
        return std::nullopt;
    for (int i = 0; i < more; ++i) {
        if (at >= bytes.size() || (bytes[at] & 0xC0) != 0x80)
            return std::nullopt;
        h.number = h.number << 6 | (bytes[at++] & 0x3F);
    }
    // Block size and sample rate may be spelled out after the number, the block size first. The
    // rate's bytes are stepped over but still count towards the CRC-8's position.
    const std::size_t extra = (size_code == 6 ? 1 : size_code == 7 ? 2 : 0) +
                              (h.rate_code == 12 ? 1 : h.rate_code >= 13 ? 2 : 0);
    if (at + extra + 1 > bytes.size())
        return std::nullopt;
    // Code 5 gives 576 << 3 = 4608, code 12 gives 256 << 4 = 4096. The spelled-out sizes are
    // stored less one.
    if (size_code == 1)
        h.block_size = 192;
    else if (size_code <= 5)
        h.block_size = 576u << (size_code - 2);
    else if (size_code == 6)
        h.block_size = bytes[at] + 1u;
    else if (size_code == 7)
        h.block_size = (bytes[at] << 8 | bytes[at + 1]) + 1u;
    else
        h.block_size = 256u << (size_code - 8);
    at += extra;
    // The CRC-8 covers all bytes before it, sync code included.
    if (crc8_flac_engine().of(bytes.first(at)) != bytes[at])
        return std::nullopt;
    h.length = at + 1;
    return h;
}

// Bits of a frame, read most significant first; reading past the end fails.
class BitReader {
public:
    // Failure sticks: once a read runs past the end, failed() stays true and further bits come out
    // as zeros. Callers can thus read several fields and ask once, but must ask before they trust
    // a value.
    explicit BitReader(std::span<const unsigned char> bytes) : bytes_(bytes) {}
    bool failed() const { return failed_; }
    std::size_t bit_position() const { return position_; }

    std::uint64_t bits(unsigned count)
    {
        std::uint64_t value = 0;
        for (unsigned i = 0; i < count; ++i)
            value = value << 1 | bit();
        return value;
    }
    void skip(std::uint64_t count)
    {
        if (position_ + count > bytes_.size() * 8)
            failed_ = true;
        // Stops at the end rather than beyond it, so the position stays a valid one for bit() and
        // unary() after a failure.
        position_ = std::min<std::uint64_t>(position_ + count, bytes_.size() * 8);
    }
    // Zeros before the next one bit.
    std::uint64_t unary()
    {
        std::uint64_t zeros = 0;
        while (!failed_) {
            // On a byte boundary a zero byte is counted whole, which saves eight single reads in
            // long runs. The result is the same as bit by bit.
            if (position_ % 8 == 0 && position_ / 8 < bytes_.size() && bytes_[position_ / 8] == 0) {
                zeros += 8;
                position_ += 8;
                continue;
            }
            if (bit())
                return zeros;
            ++zeros;
        }
        return zeros;
    }

private:
    unsigned bit()
    {
        if (position_ >= bytes_.size() * 8) {
            failed_ = true;
            return 0;
        }
        const unsigned b = bytes_[position_ / 8] >> (7 - position_ % 8) & 1;
        ++position_;
        return b;
    }

    std::span<const unsigned char> bytes_;
    std::size_t position_ = 0;
    bool failed_ = false;
};

// Steps over a subframe's coded residual without keeping its values: what matters is whether the
// structure holds and where it ends. `order` is the number of warm-up samples already read.
bool residual_decodes(BitReader& in, unsigned block_size, unsigned order)
{
    const unsigned method = static_cast<unsigned>(in.bits(2));
    if (method > 1)
        return false;
    const unsigned parameter_bits = method == 0 ? 4 : 5;
    // A parameter of all ones, 15 or 31, marks a partition stored without Rice coding.
    const unsigned escape = (1u << parameter_bits) - 1;
    const unsigned partition_order = static_cast<unsigned>(in.bits(4));
    const unsigned partitions = 1u << partition_order;
    // Partitions must split the block evenly, and the first must have room for the warm-up samples
    // it leaves out. A block of 4096 at partition order 3 has 8 partitions of 512; with order 4
    // the first codes 508.
    if (block_size % partitions != 0 || (block_size >> partition_order) < order)
        return false;
    for (unsigned p = 0; p < partitions && !in.failed(); ++p) {
        const unsigned samples = (block_size >> partition_order) - (p == 0 ? order : 0);
        const unsigned parameter = static_cast<unsigned>(in.bits(parameter_bits));
        if (parameter == escape) {
            // The five bits read here give the width of each raw sample; a width of 0 skips
            // nothing.
            in.skip(std::uint64_t{samples} * in.bits(5));
            continue;
        }
        for (unsigned s = 0; s < samples && !in.failed(); ++s) {
            // A Rice code is a unary quotient followed by `parameter` low bits.
            in.unary();
            in.skip(parameter);
        }
    }
    return !in.failed();
}

// Steps over one channel's subframe, leaving the reader at the first bit after it. `depth` is the
// channel's own sample width, the extra bit of a side channel included.
bool subframe_decodes(BitReader& in, unsigned block_size, unsigned depth)
{
    if (in.bits(1) != 0)
        return false;
    const unsigned type = static_cast<unsigned>(in.bits(6));
    if (in.bits(1)) {
        // Wasted bits are coded as zeros ended by a one: 001 means 3, and samples of 16 bits are
        // then stored in 13. As many as the depth or more would leave no sample, and the
        // subtraction would wrap.
        const std::uint64_t wasted = in.unary() + 1;
        if (wasted >= depth)
            return false;
        depth -= static_cast<unsigned>(wasted);
    }
    // Type 0 holds one constant sample, type 1 the samples verbatim, types 8 to 12 a fixed
    // predictor of order 0 to 4, types 32 and up a linear predictor of order 1 to 32.
    if (type == 0) {
        in.skip(depth);
    } else if (type == 1) {
        in.skip(std::uint64_t{block_size} * depth);
    } else if (type >= 8 && type <= 12) {
        const unsigned order = type - 8;
        in.skip(std::uint64_t{order} * depth);
        return residual_decodes(in, block_size, order);
    } else if (type >= 32) {
        const unsigned order = type - 31;
        in.skip(std::uint64_t{order} * depth);
        const unsigned precision = static_cast<unsigned>(in.bits(4));
        if (precision == 15)
            return false;
        // Five bits of shift, then the coefficients, their width stored less one. Order 8 with
        // precision 11 skips 5 + 8 * 12 = 101 bits.
        in.skip(5 + std::uint64_t{order} * (precision + 1));
        return residual_decodes(in, block_size, order);
    } else {
        return false;
    }
    return !in.failed();
}

bool starts(std::span<const unsigned char> bytes)
{
    return bytes.size() >= 4 && std::memcmp(bytes.data(), "fLaC", 4) == 0;
}

// A header together with what it took to read it. `taken` is smaller than the header's length by
// the CRs put back: a 7-byte header that lost one spans 6 bytes.
struct FoundHeader {
    Header header;
    std::vector<std::size_t> fix;  // CRs put back in it (absolute positions)
    std::size_t taken = 0;         // plain-repaired bytes it spans
};

// A frame header at `at`, as it is or with one CR put back in it.
std::optional<FoundHeader> header_at(std::span<const unsigned char> bytes, std::size_t at)
{
    if (at + 2 > bytes.size() || bytes[at] != 0xFF || (bytes[at + 1] & 0xFE) != 0xF8)
        return std::nullopt;
    // No header is longer than 16 bytes, so no more needs copying or trying.
    const std::size_t window = std::min<std::size_t>(bytes.size() - at, 16);
    for (const auto& fix : small_insertions(bytes, at + 2, at + window, 1)) {
        std::vector<std::size_t> relative;
        for (const std::size_t p : fix)
            relative.push_back(p - at);
        // with_crs() is given positions counted from the start of its own span, so the absolute
        // ones are shifted first.
        const std::vector<unsigned char> head = with_crs(bytes.subspan(at, window), relative);
        if (const auto h = parse_header(head)) {
            // A CR put in past the header leaves the header's bytes as they were, so it mends
            // nothing here. For a 7-byte header, a CR at offset 7 would be the body's first byte,
            // which is for mend_frame() to place.
            if (!fix.empty() && fix.back() - at >= h->length)
                continue;  // the CR would not be in the header
            return FoundHeader{*h, fix, h->length - fix.size()};
        }
    }
    return std::nullopt;
}

// The next frame follows `previous`: same numbering, same stream shape, its number next.
bool follows(const Header& previous, const Header& next)
{
    // Block sizes are not compared, since a stream's last frame may be shorter and variable
    // streams change theirs.
    if (next.variable != previous.variable || next.rate_code != previous.rate_code ||
        next.channels != previous.channels || next.bits_per_sample != previous.bits_per_sample)
        return false;
    // Numbered by sample, a frame at 8192 with 4096 samples is followed by 12288; numbered by
    // frame, 7 is followed by 8.
    return next.number == previous.number + (previous.variable ? previous.block_size : 1);
}

// One pass over one stream, its state shared by the methods below. walk() drives them and is meant
// to run once per object, as the counts and lists build up from their initial values.
struct Walker {
    std::span<const unsigned char> bytes;
    // False: units are judged as they are and no CR is placed.
    bool search;
    SearchCaps caps;
    // Used where a frame header leaves its depth to STREAMINFO; 0 until that block is read.
    unsigned streaminfo_depth = 0;
    std::size_t first_frame = 0;    // where the frames start
    std::size_t frames_walked = 0;  // frames before the one at hand
    FormatResult result;

    // The start of the frame after `current`, looked for from `from`. Sync patterns also occur by
    // chance inside audio, so a header counts when its CRC-8 is right and it continues the
    // numbering. With none, `found` is empty and the end of the bytes is returned, which makes the
    // current frame the last.
    std::size_t next_frame(std::size_t from, const Header& current, std::optional<FoundHeader>& found) const
    {
        for (std::size_t q = from; q + 1 < bytes.size(); ++q) {
            if (bytes[q] != 0xFF || (bytes[q + 1] & 0xFE) != 0xF8)
                continue;
            if (auto h = header_at(bytes, q); h && follows(current, h->header)) {
                found = std::move(h);
                return q;
            }
        }
        found.reset();
        return bytes.size();
    }

    // A frame that more than one placement of CRs mends, each passing its CRC-16 and decoding.
    struct Undecided {
        std::size_t offset;
        std::size_t lost;
        // These hold the frame's CRs in full, those of its header and of its CRC-16 field too, so
        // a chosen one can go into restore_before as it stands.
        std::vector<std::vector<std::size_t>> placements;  // absolute positions
        std::size_t to;       // where the next frame starts
        std::size_t ordinal;  // frames before it
    };
    std::vector<Undecided> undecided;

    enum class Mend { mended, undecided, failed };

    // Puts back the CRs of the frame at [pos, next), or records the
    // placements left undecided.
    Mend mend_frame(std::size_t pos, std::size_t next, const FoundHeader& header, std::size_t& short_by, bool& capped)
    {
        // The frame is taken in three parts: a header already mended by header_at(), the body, and
        // the CRC-16 field just before the next frame. CRs can be missing from each, and `lost`
        // counts them together.
        const std::size_t body_from = pos + header.taken;
        if (next < body_from + 2)
            return Mend::failed;
        std::vector<std::size_t> relative;
        for (const std::size_t p : header.fix)
            relative.push_back(p - pos);
        const std::vector<unsigned char> head = with_crs(bytes.subspan(pos, header.taken), relative);
        const unsigned depth = header.header.bits_per_sample ? header.header.bits_per_sample : streaminfo_depth;
        // Fewest CRs first, beginning with those the header needed. The first attempt with a fit
        // that decodes ends the search, so larger counts are not tried after it.
        for (std::size_t lost = header.fix.size(); lost <= max_lost; ++lost) {
            // The CRs outside the header are shared between body and CRC-16 field. With 3 lost and
            // 1 in the header, the body is tried with 2, then with 1 while the field lacks the
            // other.
            for (std::size_t crc_lost = 0; crc_lost <= 1 && crc_lost + header.fix.size() <= lost; ++crc_lost) {
                // A field that lost a CR has one byte left, so it begins at next - 1 instead of
                // next - 2, and the body gains that byte.
                const std::size_t crc_from = next - (2 - crc_lost);
                const std::size_t body_lost = lost - header.fix.size() - crc_lost;
                // Without the search, just a frame that needs nothing is accepted; one whose
                // header needed a CR fails here.
                if (!search && lost > 0)
                    continue;
                for (const auto& crc_fix : small_insertions(bytes, crc_from, next, crc_lost)) {
                    // small_insertions() may also give ways with fewer CRs, which would leave the
                    // field a byte short of its two.
                    if (crc_fix.size() != crc_lost)
                        continue;
                    std::vector<std::size_t> crc_relative;
                    for (const std::size_t p : crc_fix)
                        crc_relative.push_back(p - crc_from);
                    const std::vector<unsigned char> crc_field = with_crs(bytes.subspan(crc_from, next - crc_from), crc_relative);
                    const std::span<const unsigned char> body = bytes.subspan(body_from, crc_from - body_from);
                    // The search runs the CRC-16 over the mended header and then the body, with
                    // `lost` CRs placed before LFs of the body, and wants the field's value, high
                    // byte first.
                    const CrSearch wanted{.head = head,
                                          .message = body,
                                          .candidates = body_lost > 0 ? lf_positions(body) : std::vector<std::size_t>{},
                                          .lost = body_lost,
                                          .expected = std::uint32_t{crc_field[0]} << 8 | crc_field[1]};
                    SearchCaps frame_caps = caps;
                    frame_caps.max_fits = max_fits_decoded;
                    const SearchResult found = search_crs(crc16_flac_engine(), wanted, frame_caps);
                    // Kept over all attempts: one search cut short is enough to make a later
                    // failure inconclusive, and walk() words its reason accordingly.
                    capped = capped || !found.complete;
                    std::vector<std::vector<std::size_t>> decoding;  // absolute positions
                    for (const auto& fit : found.fits) {
                        // A frame as it is whose CRC-16 matches is taken as whole (a damaged one
                        // matches by chance once in 65536); a placement of CRs is decoded.
                        const bool passes = lost == 0 || [&] {
                            // The CRC-16 has 16 bits, so among many placements some wrong ones
                            // match by chance. Rebuilding the frame and decoding its structure
                            // sorts most of them out.
                            std::vector<unsigned char> frame = head;
                            const std::vector<unsigned char> mended = with_crs(body, fit);
                            frame.insert(frame.end(), mended.begin(), mended.end());
                            frame.insert(frame.end(), crc_field.begin(), crc_field.end());
                            return frame_decodes(frame, depth);
                        }();
                        if (!passes)
                            continue;
                        // Fits count from the body's start, while the header's and the field's CRs
                        // are absolute already; all are made absolute before they are joined.
                        std::vector<std::size_t> placement = header.fix;
                        for (const std::size_t p : fit)
                            placement.push_back(body_from + p);
                        placement.insert(placement.end(), crc_fix.begin(), crc_fix.end());
                        decoding.push_back(std::move(placement));
                        if (lost == 0)
                            break;
                    }
                    // A single placement is settled here. For an untouched frame it is empty,
                    // which adds no position and reports 0 lost.
                    if (decoding.size() == 1) {
                        short_by = lost;
                        auto& to = result.restore_before;
                        to.insert(to.end(), decoding[0].begin(), decoding[0].end());
                        return Mend::mended;
                    }
                    if (decoding.size() > 1) {
                        if (decoding.size() > max_md5_ways)
                            return Mend::failed;
                        // The CRs are not added to restore_before yet: check_by_md5() does that
                        // once one placement is chosen. frames_walked tells the decoder which
                        // frame to swap.
                        undecided.push_back({pos, lost, std::move(decoding), next, frames_walked});
                        return Mend::undecided;
                    }
                }
            }
            if (!search)
                break;
        }
        return Mend::failed;
    }

    // The metadata blocks; the position of the first frame, or 0 when the
    // blocks cannot be followed.
    std::size_t walk_metadata()
    {
        // The blocks begin after the four bytes of the "fLaC" mark.
        std::size_t pos = 4;
        while (pos + 4 <= bytes.size()) {
            const bool last = bytes[pos] & 0x80;
            const unsigned type = bytes[pos] & 0x7F;
            const std::size_t length = be24(&bytes[pos + 1]);
            // The depth is five bits across two bytes of STREAMINFO, stored less one: a low bit of
            // 0 and a high nibble of 15 give 16 bits.
            if (type == 0 && length >= 34 && pos + 4 + 14 <= bytes.size())
                streaminfo_depth = ((bytes[pos + 4 + 12] & 1u) << 4 | bytes[pos + 4 + 13] >> 4) + 1;
            ++result.units;
            const std::size_t end = pos + 4 + length;
            // Whether a block could end at `at`: after the last one a frame header must follow,
            // after another the header of a block with a type below 7.
            const auto lands = [&](std::size_t at) {
                if (at > bytes.size())
                    return false;
                if (last)
                    return header_at(bytes, at).has_value();
                return at + 4 <= bytes.size() && (bytes[at] & 0x7F) < 7;
            };
            std::size_t lost = 0;
            // The stored length may reach past the end of the bytes, so both bounds are clamped
            // before counting.
            const std::size_t lfs = static_cast<std::size_t>(std::count(bytes.begin() + static_cast<std::ptrdiff_t>(std::min(pos + 4, bytes.size())),
                                                                        bytes.begin() + static_cast<std::ptrdiff_t>(std::min(end, bytes.size())), LF));
            // The stored length is that of the original block, so each lost CR moves the real end
            // one byte forward. A block at 4 with length 40 should end at 48; if the next one is
            // found at 47, one CR is gone.
            while (lost <= lfs && !lands(end - lost))
                ++lost;
            if (lost > lfs) {
                note_damage(result, {.unit = "metadata block", .offset = pos, .short_by = 0, .why = "its length leads nowhere"});
                return 0;
            }
            if (lost > 0) {
                // No checksum covers metadata: only a block with as many LFs as lost CRs is decided.
                const bool forced = lost == lfs && search;
                note_damage(result, {.unit = "metadata block", .offset = pos, .short_by = lost, .restored = forced,
                                     .why = forced ? "" : "no checksum says before which LFs"});
                if (forced)
                    for (std::size_t at = pos + 4; at < end - lost; ++at)
                        if (bytes[at] == LF)
                            result.restore_before.push_back(at);
            }
            // The walk goes on from where the block really ends, even when its CRs could not be
            // placed, so that the frames are still examined.
            pos = end - lost;
            if (last)
                return pos;
        }
        // Position 0 holds the stream's mark and can never be a frame, so it serves as the failure
        // value.
        return 0;
    }

    // STREAMINFO's MD5 against the stream as restored; with frames left
    // undecided, the one combination of their placements it matches, in
    // `chosen` (a placement per frame).
    AudioMd5 decide_by_md5(std::vector<std::size_t>& chosen) const
    {
        // Sorted because the MD5 functions take ascending positions; a copy, as this method leaves
        // the result alone.
        std::vector<std::size_t> before = result.restore_before;
        std::sort(before.begin(), before.end());
        if (undecided.empty())
            return check_audio_md5(bytes, before);
        std::vector<UndecidedFrame> frames;
        for (const Undecided& frame : undecided)
            frames.push_back({.ordinal = frame.ordinal, .from = frame.offset, .to = frame.to, .placements = frame.placements});
        Md5Choice choice = choose_by_audio_md5(bytes, before, first_frame, frames);
        chosen = std::move(choice.chosen);
        return choice.outcome;
    }

    // Every short frame but the undecided ones restored: the audio's MD5
    // picks the one combination of their placements that is the original,
    // and confirms a restoration with none undecided.
    void check_by_md5()
    {
        // Decoding the audio is worth it only when something was short and nothing has failed for
        // good. With 3 short units, 2 restored and 1 undecided it goes on; with 1 restored and 1
        // undecided the third cannot be mended and it stops.
        if (result.short_units == 0 || result.short_units != result.units_restored + undecided.size())
            return;
        // The larger the file, the fewer ways are allowed: 4 MiB leaves 256 / 4 = 64. The inner
        // max keeps the divisor above zero.
        const std::uint64_t most = std::min<std::uint64_t>(max_md5_ways, max_md5_bytes / std::max<std::size_t>(bytes.size(), 1));
        std::uint64_t combinations = 1;
        for (const Undecided& frame : undecided)
            combinations = std::min(combinations * frame.placements.size(), most + 1);
        if (combinations > most) {
            result.note = "the audio's MD5 would have to decide between more than " + std::to_string(most) + " ways";
            return;
        }
        std::vector<std::size_t> chosen;
        const AudioMd5 md5 = decide_by_md5(chosen);
        // Without an MD5 to compare, undecided frames stay short and the file ends up not
        // restored. With none undecided the restoration stands on the frames' own checks, and no
        // confirmation is recorded.
        if (md5 == AudioMd5::not_built_in || md5 == AudioMd5::not_stored) {
            if (!undecided.empty())
                result.note = md5 == AudioMd5::not_built_in
                                  ? "deciding a frame by the audio's MD5 is not built in (no libFLAC)"
                                  : "the stream carries no MD5 of its audio to decide a frame by";
            return;
        }
        if (md5 != AudioMd5::matches) {
            result.note = undecided.empty() ? "the restored audio does not match STREAMINFO's MD5"
                                            : "no one way of placing the CRs matches the audio's MD5";
            // Every frame's placement is then in doubt: none is called restored.
            result.units_restored = 0;
            for (UnitDamage& damage : result.damaged)
                if (damage.restored) {
                    damage.restored = false;
                    damage.why = "the restored audio does not match STREAMINFO's MD5";
                }
            return;
        }
        for (std::size_t i = 0; i < undecided.size(); ++i) {
            const Undecided& frame = undecided[i];
            // `chosen` runs parallel to `undecided`, since decide_by_md5() hands the frames over
            // in that same order.
            const auto& placement = frame.placements[chosen[i]];
            result.restore_before.insert(result.restore_before.end(), placement.begin(), placement.end());
            ++result.units_restored;
            // The entry is found by its offset and turned into a restored one. Past max_named
            // units there may be none to find, so the count above does not depend on it.
            for (UnitDamage& damage : result.damaged)
                if (damage.offset == frame.offset)
                    damage = {.unit = damage.unit, .offset = frame.offset, .short_by = frame.lost, .restored = true, .why = {}};
        }
        result.confirmation = undecided.empty()
                                  ? "the audio matches STREAMINFO's MD5"
                                  : "the audio's MD5 chose the placement in " + std::to_string(undecided.size()) +
                                        (undecided.size() == 1 ? " frame" : " frames") + " and matches STREAMINFO's";
    }

    // Fills in `result` from start to end. The order matters: the metadata gives the depth and the
    // first frame, the frames must all be walked before the MD5 can decide, and the verdict is
    // drawn from the counts after that.
    void walk()
    {
        result.format = "FLAC";
        result.unit_name = "frame";
        if (!starts(bytes))
            return;
        // Set to whole at first and changed below when a unit turns out short.
        result.verdict = Verdict::whole;
        std::size_t pos = walk_metadata();
        first_frame = pos;
        std::optional<FoundHeader> header = pos ? header_at(bytes, pos) : std::nullopt;
        if (!header) {
            result.verdict = Verdict::not_restored;
            result.note = "no frame follows the metadata";
            return;
        }
        while (header) {
            std::optional<FoundHeader> following;
            // Starts past this frame's own sync code, or the search would look at the current
            // header again.
            const std::size_t next = next_frame(pos + 2, header->header, following);
            ++result.units;
            std::size_t short_by = 0;
            bool capped = false;
            const Mend mend = mend_frame(pos, next, *header, short_by, capped);
            // A mended frame that needed no CR is whole and leaves no entry.
            if (mend == Mend::mended) {
                if (short_by > 0)
                    note_damage(result, {.unit = "frame " + std::to_string(header->header.number), .offset = pos,
                                         .short_by = short_by, .restored = true, .why = {}});
            } else if (mend == Mend::undecided) {
                note_damage(result, {.unit = "frame " + std::to_string(header->header.number), .offset = pos,
                                     .short_by = 0, .why = std::to_string(undecided.back().placements.size()) +
                                                               " placements of CRs fit its CRC-16 and decode"});
            } else {
                const std::string why = !search ? "its CRC-16 fails"
                                        : capped ? "too many ways to try; the search stopped at its cap"
                                                 : "no placement of up to " + std::to_string(max_lost) +
                                                       " CRs fits its CRC-16 and decodes";
                note_damage(result, {.unit = "frame " + std::to_string(header->header.number), .offset = pos, .short_by = 0, .why = why});
            }
            // The header found as this frame's end is the next one to mend, so it is not looked up
            // twice.
            pos = next;
            header = std::move(following);
            ++frames_walked;
        }
        if (pos < bytes.size()) {
            note_damage(result, {.unit = "frame", .offset = pos, .short_by = 0, .why = "no frame header"});
        }
        if (search)
            check_by_md5();
        // Frames settled by the MD5 have been added to units_restored by now, so equal counts mean
        // no unit is still short.
        const bool all_restored = result.short_units == result.units_restored;
        if (!all_restored)
            result.verdict = Verdict::not_restored;
        else if (result.short_units > 0)
            result.verdict = Verdict::restored;
        if (result.verdict != Verdict::restored)
            result.restore_before.clear();
        // Placements chosen by the MD5 were appended after those of later frames, while readers of
        // the result expect ascending positions.
        std::sort(result.restore_before.begin(), result.restore_before.end());
    }
};

}  // namespace

// Whether a frame's subframes fill it exactly, a check independent of its CRC-16, which is not
// compared here. Sample values are not computed. `bits_per_sample` is used when the header names
// no depth.
bool frame_decodes(std::span<const unsigned char> frame, unsigned bits_per_sample)
{
    const auto header = parse_header(frame);
    if (!header || frame.size() < header->length + 2)
        return false;
    const unsigned depth = header->bits_per_sample ? header->bits_per_sample : bits_per_sample;
    if (depth == 0 || depth > 32)
        return false;
    BitReader in(frame.subspan(header->length, frame.size() - header->length - 2));
    for (unsigned channel = 0; channel < header->channels; ++channel) {
        // A side channel holds the difference of left and right, which takes one bit more: 17 for
        // 16-bit audio. Its place depends on the assignment.
        const bool side = (header->assignment == 8 && channel == 1) || (header->assignment == 9 && channel == 0) ||
                          (header->assignment == 10 && channel == 1);
        if (!subframe_decodes(in, header->block_size, depth + (side ? 1 : 0)))
            return false;
    }
    // Zero bits to the byte boundary, and the CRC-16 right after.
    const std::size_t used = in.bit_position();
    // 13 bits used leave 3 to pad, 16 leave none; the outer remainder turns 8 into 0.
    const std::size_t padding = (8 - used % 8) % 8;
    if (in.bits(static_cast<unsigned>(padding)) != 0 || in.failed())
        return false;
    // Bytes left over mean the subframes ended too early, as happens when a CR in the wrong place
    // shifts the codes.
    return (used + padding) / 8 == frame.size() - header->length - 2;
}

bool recognises(std::span<const unsigned char> head)
{
    return starts(head);
}

// Judges the stream without placing a CR, so the verdict is whole, not_restored or not_recognised
// and no positions are returned.
FormatResult verify(std::span<const unsigned char> bytes)
{
    std::uint64_t budget = 0;
    Walker walker{.bytes = bytes, .search = false, .caps = with_budget({}, bytes.size(), budget), .streaminfo_depth = 0, .result = {}, .undecided = {}};
    walker.walk();
    return walker.result;
}

// The same walk with the search on, within the limits of `caps`. Positions come back only with the
// verdict restored.
FormatResult restore(std::span<const unsigned char> bytes, const SearchCaps& caps)
{
    std::uint64_t budget = 0;
    Walker walker{.bytes = bytes, .search = true, .caps = with_budget(caps, bytes.size(), budget), .streaminfo_depth = 0, .result = {}, .undecided = {}};
    walker.walk();
    // Spots are kept only for a file made whole (a walk can stop after
    // metadata it mended).
    if (walker.result.verdict != Verdict::restored)
        walker.result.restore_before.clear();
    return walker.result;
}

}  // namespace kelbrin::formats::flac
