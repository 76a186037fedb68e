// MPEG audio frames: header layout after ISO 11172-3 and 13818-3 (and the
// MPEG 2.5 extension): 11 sync bits, version, layer, protection, bitrate
// index, sample rate index, padding, private, channel mode, mode extension,
// copyright, original, emphasis.
#include "mpeg_frames.h"

#include "scan.h"

#include <algorithm>
#include <cstring>

namespace kelbrin {

namespace {

// kbit/s by bitrate index 1..14, for [MPEG 1 / MPEG 2 and 2.5][layer 1..3].
constexpr int bitrates[2][3][14] = {
    {{32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
     {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
     {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
    {{32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
     {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
     {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
};

constexpr int sample_rates_mpeg1[3] = {44100, 48000, 32000};

// A believable sync: this many valid headers in a row.
constexpr int frames_to_believe = 3;
constexpr std::size_t lookahead = frames_to_believe * max_frame_length + 4;

bool same_stream(const FrameHeader& a, const FrameHeader& b)
{
    return a.version_x10 == b.version_x10 && a.layer == b.layer && a.sample_rate == b.sample_rate &&
           a.mono == b.mono;
}

std::size_t xing_offset(const FrameHeader& header)
{
    const bool mpeg1 = header.version_x10 == 10;
    return 4 + (mpeg1 ? (header.mono ? 17 : 32) : (header.mono ? 9 : 17));
}

constexpr std::size_t vbri_offset = 4 + 32;

std::uint32_t big_endian_32(const unsigned char* p)
{
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::uint32_t little_endian_32(const unsigned char* p)
{
    return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}

// The size of an ID3v2 tag whose 10-byte header is at `p`, footer included;
// 0 when there is none.
std::uint64_t id3v2_size(const unsigned char* p)
{
    if (std::memcmp(p, "ID3", 3) != 0 || p[3] == 0xFF || p[4] == 0xFF)
        return 0;
    for (int i = 6; i < 10; ++i)
        if (p[i] & 0x80)  // not a syncsafe integer
            return 0;
    const std::uint64_t body = (std::uint64_t{p[6]} << 21) | (std::uint64_t{p[7]} << 14) |
                               (std::uint64_t{p[8]} << 7) | p[9];
    const bool footer = p[3] == 4 && (p[5] & 0x10);
    return 10 + body + (footer ? 10 : 0);
}

}  // namespace

std::optional<FrameHeader> parse_frame_header(const unsigned char* b)
{
    if (b[0] != 0xFF || (b[1] & 0xE0) != 0xE0)
        return std::nullopt;
    const int version_bits = (b[1] >> 3) & 3;
    const int layer_bits = (b[1] >> 1) & 3;
    const int bitrate_index = b[2] >> 4;
    const int rate_index = (b[2] >> 2) & 3;
    const int emphasis = b[3] & 3;
    if (version_bits == 1 || layer_bits == 0 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3 ||
        emphasis == 2)
        return std::nullopt;

    FrameHeader header;
    header.version_x10 = version_bits == 3 ? 10 : version_bits == 2 ? 20 : 25;
    header.layer = 4 - layer_bits;
    const bool mpeg1 = header.version_x10 == 10;
    header.bitrate_kbps = bitrates[mpeg1 ? 0 : 1][header.layer - 1][bitrate_index - 1];
    header.sample_rate = sample_rates_mpeg1[rate_index] / (mpeg1 ? 1 : header.version_x10 == 20 ? 2 : 4);
    header.padding = (b[2] >> 1) & 1;
    header.mono = (b[3] >> 6) == 3;

    const std::size_t bits_per_second = static_cast<std::size_t>(header.bitrate_kbps) * 1000;
    const std::size_t rate = static_cast<std::size_t>(header.sample_rate);
    if (header.layer == 1)
        header.length = (12 * bits_per_second / rate + header.padding) * 4;
    else if (header.layer == 3 && !mpeg1)
        header.length = 72 * bits_per_second / rate + header.padding;
    else
        header.length = 144 * bits_per_second / rate + header.padding;
    return header;
}

void FrameWalker::add(const unsigned char* data, std::size_t size)
{
    if (size == 0)
        return;
    keep_tail(data, size);
    if (size < lookahead) {
        pending_.insert(pending_.end(), data, data + size);
        if (pending_.size() >= 2 * lookahead)
            walk_pending(false);
        return;
    }
    // A large block is walked where it lies; only what was left of the last
    // one, bridged with the head of this one, and this one's own tail, are
    // copied.
    std::size_t at = 0;
    if (!pending_.empty()) {
        const std::size_t carry = pending_.size();
        pending_.insert(pending_.end(), data, data + lookahead);
        view_ = {pending_.data(), pending_.size(), pending_offset_};
        const std::size_t stopped = walk(0, carry, false);
        at = stopped > carry ? stopped - carry : 0;
        pending_offset_ += carry;
        pending_.clear();
    }
    view_ = {data, size, pending_offset_};
    at = walk(at, size - lookahead + 1, false);
    pending_.assign(data + std::min(at, size), data + size);
    pending_offset_ += at;
}

void FrameWalker::walk_pending(bool at_end)
{
    view_ = {pending_.data(), pending_.size(), pending_offset_};
    const std::size_t limit = at_end ? pending_.size() : pending_.size() + 1 - std::min(pending_.size() + 1, lookahead);
    const std::size_t at = std::min(walk(0, limit, at_end), pending_.size());
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
    pending_offset_ += at;
}

void FrameWalker::keep_tail(const unsigned char* data, std::size_t size)
{
    constexpr std::size_t capacity = sizeof tail_;
    if (size >= capacity) {
        std::memcpy(tail_, data + size - capacity, capacity);
        tail_size_ = capacity;
        return;
    }
    const std::size_t keep = std::min(tail_size_, capacity - size);
    std::memmove(tail_, tail_ + tail_size_ - keep, keep);
    std::memcpy(tail_ + keep, data, size);
    tail_size_ = keep + size;
}

// Walks view_ from `at` while positions are below `limit` (beyond it the
// bytes needed to judge a position may not have arrived yet). Returns where
// the walk stopped.
std::size_t FrameWalker::walk(std::size_t at, std::size_t limit, bool at_end)
{
    if (!started_) {
        if (view_.size < 10 && !at_end)
            return at;
        started_ = true;
        if (view_.size >= 10) {
            report_.id3v2_bytes = id3v2_size(view_.data);
            skip_ = report_.id3v2_bytes;
        }
    }
    for (;;) {
        if (skip_ > 0) {
            const auto passed = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, view_.size - at));
            at += passed;
            skip_ -= passed;
            if (skip_ > 0)
                return at;
        }
        if (at >= limit)
            return at;
        if (in_sync_) {
            if (!next_frame(at))
                return at;
        } else {
            search(at, limit, at_end);
            if (!in_sync_)
                return at;
        }
    }
}

// In sync: the next frame should start at `at`. False when the walk has
// reached the end.
bool FrameWalker::next_frame(std::size_t& at)
{
    const std::size_t available = view_.size - at;
    const auto header = available >= 4 ? parse_frame_header(view_.data + at) : std::nullopt;
    if (!header || !same_stream(*header, *stream_)) {
        in_sync_ = false;
        open_break_ = view_.offset + at;
        return true;
    }
    if (header->length > available) {
        // Only at the end: elsewhere the limit keeps a few frames in view.
        report_.last_frame_truncated = true;
        in_sync_ = false;
        at = view_.size;
        return false;
    }
    const bool first_frame = !report_.first;
    last_frame_audio_ = true;
    if (first_frame) {
        report_.first = header;
        note_info_header(at, *header);
    }
    if (last_frame_audio_)
        ++report_.frames;
    bytes_in_frames_ += header->length;
    last_frame_start_ = view_.offset + at;
    last_frame_end_ = last_frame_start_ + header->length;
    at += header->length;
    return true;
}

// Out of sync: look for a believable sync from `at` up to `limit`.
void FrameWalker::search(std::size_t& at, std::size_t limit, bool at_end)
{
    // A header needs four bytes: none starts in the last three of the stream.
    const std::size_t last_start = view_.size >= 4 ? view_.size - 3 : 0;
    const std::size_t end = std::min(limit, last_start);
    while (at < end) {
        at = find_sync(view_.data, at, end);
        if (at >= end)
            break;
        if (believable_sync(at, at_end)) {
            if (!stream_)
                stream_ = parse_frame_header(view_.data + at);
            in_sync_ = true;
            if (open_break_) {
                ++report_.chain_breaks;
                open_break_.reset();
            }
            return;
        }
        ++at;
    }
    at = std::max(at, limit);
}

bool FrameWalker::believable_sync(std::size_t at, bool at_end) const
{
    const auto first = at + 4 <= view_.size ? parse_frame_header(view_.data + at) : std::nullopt;
    if (!first)
        return false;
    if (stream_)
        return same_stream(*first, *stream_);
    const bool at_audio_start = view_.offset + at == report_.id3v2_bytes;
    if (at_audio_start && at + first->length <= view_.size && has_info_header(view_.data + at, *first))
        return true;
    return believable_chain(at, *first, at_end);
}

// Enough valid headers in a row from `at`, each where the last one ends.
bool FrameWalker::believable_chain(std::size_t at, const FrameHeader& first, bool at_end) const
{
    std::size_t next = at + first.length;
    for (int seen = 1; seen < frames_to_believe; ++seen) {
        // A shorter chain will do if it ends exactly at the end of the
        // stream. (Only positions in the last few frames of the stream get
        // here, and only once all of it has arrived: the answer for any
        // position is the same however the stream was cut into blocks.)
        if (next + 4 > view_.size)
            return at_end && next == view_.size;
        const auto header = parse_frame_header(view_.data + next);
        if (!header || !same_stream(*header, first))
            return false;
        next += header->length;
    }
    return true;
}

bool FrameWalker::has_info_header(const unsigned char* frame, const FrameHeader& header)
{
    if (header.layer != 3)
        return false;
    const std::size_t xing_at = xing_offset(header);
    if (xing_at + 12 <= header.length &&
        (std::memcmp(frame + xing_at, "Xing", 4) == 0 || std::memcmp(frame + xing_at, "Info", 4) == 0))
        return true;
    return vbri_offset + 18 <= header.length && std::memcmp(frame + vbri_offset, "VBRI", 4) == 0;
}

// A Xing/Info or VBRI header in the first frame says how many frames follow;
// that frame holds no audio.
void FrameWalker::note_info_header(std::size_t at, const FrameHeader& header)
{
    const unsigned char* frame = view_.data + at;
    if (!has_info_header(frame, header))
        return;
    last_frame_audio_ = false;
    const std::size_t xing_at = xing_offset(header);
    if (xing_at + 12 <= header.length &&
        (std::memcmp(frame + xing_at, "Xing", 4) == 0 || std::memcmp(frame + xing_at, "Info", 4) == 0)) {
        report_.declared_by = frame[xing_at] == 'X' ? "Xing" : "Info";
        if (big_endian_32(frame + xing_at + 4) & 1)
            report_.declared_frames = big_endian_32(frame + xing_at + 8);
        return;
    }
    report_.declared_by = "VBRI";
    report_.declared_frames = big_endian_32(frame + vbri_offset + 14);
}

FrameReport FrameWalker::finish()
{
    walk_pending(true);
    report_.stream_length = pending_offset_ + pending_.size();
    judge_the_end();
    return report_;
}

// Tags at the end of the stream (APE, then ID3v1 last) are neither frames
// nor a break in their chain.
void FrameWalker::judge_the_end()
{
    const std::uint64_t length = report_.stream_length;
    report_.id3v2_past_end = skip_ > 0;
    const std::uint64_t id3v2_present = std::min(report_.id3v2_bytes, length);
    std::uint64_t end_tags = 0;
    if (tail_size_ >= 128 && std::memcmp(tail_ + tail_size_ - 128, "TAG", 3) == 0) {
        report_.id3v1 = true;
        end_tags = 128;
    }
    if (tail_size_ >= end_tags + 32) {
        const unsigned char* footer = tail_ + tail_size_ - end_tags - 32;
        if (std::memcmp(footer, "APETAGEX", 8) == 0) {
            const std::uint64_t size = little_endian_32(footer + 12) +
                                       ((little_endian_32(footer + 20) & 0x80000000u) ? 32 : 0);
            if (size >= 32 && size + end_tags <= length - id3v2_present) {
                report_.ape_bytes = size;
                end_tags += size;
            }
        }
    }
    const std::uint64_t tags_start = length - end_tags;
    if (report_.found() && last_frame_end_ > tags_start) {
        // The last "frame" ran into the tags: the stream ended inside it.
        if (last_frame_audio_)
            --report_.frames;
        bytes_in_frames_ -= last_frame_end_ - last_frame_start_;
        report_.last_frame_truncated = true;
        open_break_.reset();
    }
    if (open_break_ && *open_break_ < tags_start)
        ++report_.chain_breaks;
    const std::uint64_t accounted = id3v2_present + end_tags + bytes_in_frames_;
    report_.bytes_outside_frames = length > accounted ? length - accounted : 0;
}

}  // namespace kelbrin
