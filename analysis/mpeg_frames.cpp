#include "analysis/mpeg_frames.h"

#include "analysis/scan.h"
#include "formats/common/byte_order.h"

#include <algorithm>
#include <cstring>

namespace kelbrin {

namespace {

// A believable sync: this many valid headers in a row.
constexpr int frames_to_believe = 3;
// What a position needs in view to be judged the same however the stream is
// cut: a chain of frames, a slip either side of a frame's end, a tag header.
constexpr std::size_t lookahead = frames_to_believe * max_frame_length + max_slip + 160;
// The shortest free-format frame believed.
constexpr std::size_t min_free_length = 24;

std::size_t xing_offset(const FrameHeader& header)
{
    const bool mpeg1 = header.version_x10 == 10;
    return 4 + (mpeg1 ? (header.mono ? 17 : 32) : (header.mono ? 9 : 17));
}

constexpr std::size_t vbri_offset = 4 + 32;

enum class TagKind { none, id3v2, id3v1, ape, lyrics3 };

struct Tag {
    TagKind kind = TagKind::none;
    std::uint64_t length = 0;  // 0 for a Lyrics3 tag: its length is at its end
};

// A tag starting at p, with `available` bytes from p to the end of the view.
// ID3v1 is believed only where it ends the stream or something follows it
// that starts a stream again.
Tag tag_at(const unsigned char* p, std::size_t available, bool at_end)
{
    if (available >= 10 && std::memcmp(p, "ID3", 3) == 0) {
        if (const std::uint64_t size = id3v2_length({p, 10}))
            return {TagKind::id3v2, size};
    }
    if (available >= 32 && std::memcmp(p, "APETAGEX", 8) == 0) {
        const std::uint64_t size = formats::le32(p + 12);
        const bool is_header = formats::le32(p + 20) & (1u << 29);
        if (size >= 32)
            return {TagKind::ape, is_header ? size + 32 : 32};
    }
    if (available >= 11 && std::memcmp(p, "LYRICSBEGIN", 11) == 0)
        return {TagKind::lyrics3, 0};
    if (available >= 128 && std::memcmp(p, "TAG", 3) == 0) {
        if (at_end && available == 128)
            return {TagKind::id3v1, 128};
        if (available >= 128 + 10 && (id3v2_length({p + 128, 10}) > 0 || parse_frame_header(p + 128)))
            return {TagKind::id3v1, 128};
    }
    return {};
}

}  // namespace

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
    for (;;) {
        if (skip_ > 0) {
            const auto passed = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, view_.size - at));
            keep_tag_tail(view_.data + at, passed);
            at += passed;
            skip_ -= passed;
            if (skip_ > 0)
                return at;
        }
        if (at >= limit)
            return at;
        if (in_sync_) {
            take_frame(at, at_end);
        } else if (boundary_) {
            at_boundary(at, at_end);
        } else {
            search(at, limit, at_end);
            if (!in_sync_)
                return at;
        }
    }
}

std::optional<FrameHeader> FrameWalker::header_at(std::size_t at) const
{
    return at + 4 <= view_.size ? parse_frame_header(view_.data + at) : std::nullopt;
}

// The length of the frame at `at`. A free-format frame of the stream being
// walked has the stream's length; another is as long as the distance to the
// next header of the same kind. 0 when that cannot be told.
std::size_t FrameWalker::frame_length(std::size_t at, const FrameHeader& header, const FrameHeader* stream) const
{
    if (!header.free_format)
        return header.length;
    if (stream && same_stream(header, *stream) && free_length_ > 0)
        return free_length_ + padding_bytes(header);
    if (view_.size < 4)
        return 0;
    const std::size_t end = std::min(at + max_frame_length + 1, view_.size - 3);
    for (std::size_t next = at + min_free_length; next < end; ++next) {
        next = find_sync(view_.data, next, end);
        if (next >= end)
            break;
        if (const auto found = parse_frame_header(view_.data + next); found && same_stream(*found, header))
            return next - at;
    }
    return 0;
}

// In sync: a frame of the stream starts at `at`. Takes it, and finds where
// the next one starts: where this one ends, a few bytes off (a slip), or not
// at all (a break).
void FrameWalker::take_frame(std::size_t& at, bool at_end)
{
    const auto header = take_header(at);
    const std::size_t length = header ? frame_length(at, *header, &*stream_) : 0;
    if (!header || !same_stream(*header, *stream_) || length == 0) {
        in_sync_ = false;
        open_break_ = view_.offset + at;
        return;
    }
    if (length > view_.size - at) {
        // Only at the end: elsewhere the limit keeps a few frames in view.
        report_.last_frame_truncated = true;
        in_sync_ = false;
        at = view_.size;
        return;
    }
    count_frame(!take_info_frame(at, *header, length));
    if (take_whole_frame(at, length, at_end) || take_slipped_frame(at, length, at_end))
        return;
    // A break: the walk must find a believable sync again.
    const std::size_t end = at + length;
    account_frame(at, length, length, 0);
    at = end;
    in_sync_ = false;
    open_break_ = view_.offset + end;
}

// The header at `at`: the last frame read it already, as the one after it,
// or it is read now.
std::optional<FrameHeader> FrameWalker::take_header(std::size_t at)
{
    const bool known = next_header_ && next_header_at_ == view_.offset + at;
    const auto header = known ? next_header_ : header_at(at);
    next_header_.reset();
    return header;
}

// Only the file's first frame is passed over as an info frame (as
// decoders do); one later on starts a file of its own, cat'ed on. True for
// the file's info frame.
bool FrameWalker::take_info_frame(std::size_t at, const FrameHeader& header, std::size_t length)
{
    if (!has_info_header(view_.data + at, header, length))
        return false;
    if (!any_frame_) {
        note_info_header(at, header, length);
        return true;
    }
    if (!first_frame_of_stream_)
        begin_stream(at, header);
    return false;
}

void FrameWalker::count_frame(bool audio)
{
    any_frame_ = true;
    first_frame_of_stream_ = false;
    last_frame_audio_ = audio;
    if (audio) {
        ++report_.frames;
        if (report_.stream_count <= report_.streams.size())
            ++report_.streams.back().frames;
    }
}

// The frame ends where the next one of the stream starts, where the stream
// does, at a tag, or at a header of another kind: it is taken whole. False
// when none of these follows it.
bool FrameWalker::take_whole_frame(std::size_t& at, std::size_t length, bool at_end)
{
    const std::size_t end = at + length;
    const auto next = header_at(end);
    const bool chain_goes_on = (next && same_stream(*next, *stream_)) || (at_end && end == view_.size);
    const bool tag_follows = !chain_goes_on && chain_may_end(end, at_end);
    if (!chain_goes_on && !tag_follows && !next)
        return false;
    account_frame(at, length, length, 0);
    at = end;
    if (chain_goes_on && next) {
        next_header_ = next;
        next_header_at_ = view_.offset + end;
    }
    if (!chain_goes_on) {
        // A tag, or a header of another kind: a new stream may start here.
        in_sync_ = false;
        boundary_ = true;
        if (!tag_follows)
            open_break_ = view_.offset + end;
    }
    return true;
}

// A slip: the next header (or a tag) a few bytes early or late. False when
// there is none.
bool FrameWalker::take_slipped_frame(std::size_t& at, std::size_t length, bool at_end)
{
    const std::size_t end = at + length;
    for (std::size_t distance = 1; distance <= max_slip; ++distance) {
        for (const bool early : {true, false}) {
            if (early && distance + 4 > length)
                continue;
            const std::size_t there = early ? end - distance : end + distance;
            // Only a header (0xFF) or a tag ("ID3", "APETAGEX", "LYRICSBEGIN", "TAG") will do.
            if (there >= view_.size || (view_.data[there] != 0xFF && !std::memchr("IALT", view_.data[there], 4)))
                continue;
            const auto found = header_at(there);
            const bool header_there = found && same_stream(*found, *stream_);
            if (!header_there && (!chain_may_end(there, at_end) || ape_footer_after_items(there)))
                continue;
            account_slipped_frame(at, length, distance, early);
            at = there;
            if (!header_there) {
                in_sync_ = false;
                boundary_ = true;
            }
            return true;
        }
    }
    return false;
}

// A frame whose next header comes `distance` bytes early (the frame lost
// bytes) or late (it gained some).
void FrameWalker::account_slipped_frame(std::size_t at, std::size_t length, std::size_t distance, bool early)
{
    ++report_.chain_breaks;
    if (early) {
        ++report_.short_frames;
        report_.bytes_missing += distance;
        const auto lfs = std::count(view_.data + at, view_.data + at + length - distance, '\n');
        if (static_cast<std::size_t>(lfs) >= distance)
            ++report_.short_frames_holding_lfs;
        account_frame(at, length - distance, length, -static_cast<int>(distance));
    } else {
        ++report_.long_frames;
        report_.bytes_extra += distance;
        account_frame(at, length, length, static_cast<int>(distance));
    }
}

void FrameWalker::account_frame(std::size_t at, std::size_t taken, std::size_t declared, int slip)
{
    bytes_in_frames_ += taken;
    last_frame_start_ = view_.offset + at;
    last_frame_end_ = last_frame_start_ + taken;
    if (on_frame_)
        on_frame_({last_frame_start_, declared, slip, last_frame_audio_});
}

// Where a tag or a stream may start: at the start, after a tag, after the
// last frame of a stream.
void FrameWalker::at_boundary(std::size_t& at, bool at_end)
{
    boundary_ = false;
    const Tag tag = tag_at(view_.data + at, view_.size - at, at_end);
    if (tag.kind == TagKind::lyrics3) {
        // Its length is written at its end: the tag lasts until the next believable sync.
        open_tag_ = view_.offset + at;
        open_break_.reset();
        at += 11;
        return;
    }
    if (tag.kind != TagKind::none) {
        add_tag_span(view_.offset + at, tag.length);
        const bool leading_id3v2 = tag.kind == TagKind::id3v2 && !report_.found();
        if (leading_id3v2) {
            report_.id3v2_bytes += tag.length;
            ++report_.id3v2_tags;
        }
        open_break_.reset();
        skip_ = tag.length;
        skipping_leading_id3v2_ = leading_id3v2;
        tag_tail_size_ = 0;
        boundary_ = true;
        return;
    }
    if (!report_.found() && at_end) {
        // Nothing before it: the file may stop inside its first frame.
        const auto header = header_at(at);
        const std::size_t length = header ? frame_length(at, *header, nullptr) : 0;
        report_.first_frame_cut = length > 0 && at + length > view_.size;
    }
    if (believable_start(at, true, at_end)) {
        open_break_.reset();
        tag_tail_size_ = 0;
        adopt_stream(at, *header_at(at));
        return;
    }
    if (tag_tail_size_ > 0)
        find_short_tag(at, at_end);
}

// A tag shorter than its header says (CRs removed from it) ends inside the
// first frame: that frame's header is among the tag's last bytes.
void FrameWalker::find_short_tag(std::size_t at, bool at_end)
{
    for (std::size_t distance = 1; distance <= tag_tail_size_; ++distance) {
        unsigned char bytes[10];
        const std::size_t got = bytes_from_before(at, distance, bytes, sizeof bytes);
        if (got < 4)
            return;
        if (got == sizeof bytes && take_early_id3v2(at, distance, bytes))
            return;
        const auto header = parse_frame_header(bytes);
        if (!header || header->free_format || header->length <= distance)
            continue;
        const std::size_t next = at + header->length - distance;
        const auto second = header_at(next);
        if (second && same_stream(*second, *header) && believable_chain(next, *second, at_end)) {
            ++report_.tags_short;
            report_.bytes_missing += distance;
            break;
        }
    }
    tag_tail_size_ = 0;
}

// Up to `count` bytes from `distance` bytes before `at` (the first of them
// in the tail of the tag just passed); how many there were.
std::size_t FrameWalker::bytes_from_before(std::size_t at, std::size_t distance, unsigned char* out, std::size_t count) const
{
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t from_tail = tag_tail_size_ - distance + i;
        if (from_tail < tag_tail_size_)
            out[i] = tag_tail_[from_tail];
        else if (at + (i - distance) < view_.size)
            out[i] = view_.data[at + (i - distance)];
        else
            return i;
    }
    return count;
}

// The tag just passed ends `distance` bytes into an ID3v2 tag (two tags
// in a row, the first of which lost CRs of its own): the first came up
// short, and the walk passes the second.
bool FrameWalker::take_early_id3v2(std::size_t at, std::size_t distance, const unsigned char* bytes)
{
    const std::uint64_t length = id3v2_length({bytes, 10});
    if (length <= distance)
        return false;
    ++report_.tags_short;
    report_.bytes_missing += distance;
    add_tag_span(view_.offset + at - distance, length);
    const bool leading = !report_.found();
    if (leading) {
        report_.id3v2_bytes += length - distance;
        ++report_.id3v2_tags;
    }
    open_break_.reset();
    skip_ = length - distance;
    skipping_leading_id3v2_ = leading;
    tag_tail_size_ = 0;
    boundary_ = true;
    return true;
}

void FrameWalker::keep_tag_tail(const unsigned char* data, std::size_t size)
{
    constexpr std::size_t capacity = sizeof tag_tail_;
    if (size == 0)  // data may be null then
        return;
    if (size >= capacity) {
        std::memcpy(tag_tail_, data + size - capacity, capacity);
        tag_tail_size_ = capacity;
        return;
    }
    const std::size_t keep = std::min(tag_tail_size_, capacity - size);
    std::memmove(tag_tail_, tag_tail_ + tag_tail_size_ - keep, keep);
    std::memcpy(tag_tail_ + keep, data, size);
    tag_tail_size_ = keep + size;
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
        if (believable_start(at, false, at_end)) {
            if (open_tag_) {
                add_tag_span(*open_tag_, view_.offset + at - *open_tag_);
                open_tag_.reset();
            }
            if (open_break_) {
                ++report_.chain_breaks;
                open_break_.reset();
            }
            adopt_stream(at, *header_at(at));
            return;
        }
        ++at;
    }
    at = std::max(at, limit);
}

// The walk follows the stream of `header` from `at`: the same one again, or a new one.
void FrameWalker::adopt_stream(std::size_t at, const FrameHeader& header)
{
    first_frame_of_stream_ = !stream_ || !same_stream(header, *stream_);
    if (first_frame_of_stream_) {
        stream_ = header;
        free_length_ = 0;
        if (header.free_format) {
            const std::size_t length = frame_length(at, header, nullptr);
            free_length_ = length > padding_bytes(header) ? length - padding_bytes(header) : 0;
        }
        begin_stream(at, header);
    }
    in_sync_ = true;
}

void FrameWalker::begin_stream(std::size_t at, const FrameHeader& header)
{
    ++report_.stream_count;
    if (report_.streams.size() < 16)
        report_.streams.push_back({header, 0, view_.offset + at});
    if (!report_.first)
        report_.first = header;
}

bool FrameWalker::believable_start(std::size_t at, bool at_boundary, bool at_end) const
{
    const auto first = header_at(at);
    if (!first)
        return false;
    if (at_boundary) {
        const std::size_t length = frame_length(at, *first, nullptr);
        if (length > 0 && at + length <= view_.size && has_info_header(view_.data + at, *first, length))
            return true;
    }
    return believable_chain(at, *first, at_end);
}

// Enough valid headers in a row from `at`, each where the last one ends; or
// fewer, ending where the stream or a tag does.
bool FrameWalker::believable_chain(std::size_t at, const FrameHeader& first, bool at_end) const
{
    std::size_t next = at;
    FrameHeader current = first;
    for (int seen = 1; seen < frames_to_believe; ++seen) {
        const std::size_t length = frame_length(next, current, nullptr);
        if (length == 0)
            return false;
        next += length;
        // (Only positions in the last few frames of the stream get here
        // without the whole chain in view, and only once all of it has
        // arrived: the answer for any position is the same however the
        // stream was cut into blocks.)
        if (next + 4 > view_.size)
            return at_end && next == view_.size;
        const auto header = parse_frame_header(view_.data + next);
        if (!header || !same_stream(*header, first))
            return chain_may_end(next, at_end);
        current = *header;
    }
    return true;
}

bool FrameWalker::chain_may_end(std::size_t at, bool at_end) const
{
    return tag_at(view_.data + at, view_.size - at, at_end).kind != TagKind::none;
}

// An APEv2 footer whose items come before it: its tag began earlier, so it
// is not what a frame a few bytes off runs up to.
bool FrameWalker::ape_footer_after_items(std::size_t at) const
{
    const unsigned char* p = view_.data + at;
    return view_.size - at >= 32 && std::memcmp(p, "APETAGEX", 8) == 0 && !(formats::le32(p + 20) & (1u << 29)) &&
           formats::le32(p + 12) > 32;
}

bool FrameWalker::has_info_header(const unsigned char* frame, const FrameHeader& header, std::size_t length)
{
    if (header.layer != 3)
        return false;
    const std::size_t xing_at = xing_offset(header);
    if (xing_at + 12 <= length &&
        (std::memcmp(frame + xing_at, "Xing", 4) == 0 || std::memcmp(frame + xing_at, "Info", 4) == 0))
        return true;
    return vbri_offset + 18 <= length && std::memcmp(frame + vbri_offset, "VBRI", 4) == 0;
}

// A Xing/Info or VBRI header in the first frame says how many frames follow;
// that frame holds no audio.
void FrameWalker::note_info_header(std::size_t at, const FrameHeader& header, std::size_t length)
{
    const unsigned char* frame = view_.data + at;
    const std::size_t xing_at = xing_offset(header);
    if (xing_at + 12 <= length &&
        (std::memcmp(frame + xing_at, "Xing", 4) == 0 || std::memcmp(frame + xing_at, "Info", 4) == 0)) {
        report_.declared_by = frame[xing_at] == 'X' ? "Xing" : "Info";
        if (formats::be32(frame + xing_at + 4) & 1)
            report_.declared_frames = formats::be32(frame + xing_at + 8);
        return;
    }
    report_.declared_by = "VBRI";
    report_.declared_frames = formats::be32(frame + vbri_offset + 14);
}

// The walk goes forward: a new span only ever overlaps the last one. Only
// the last few are kept apart, for the tags found again at the end.
void FrameWalker::add_tag_span(std::uint64_t start, std::uint64_t length)
{
    if (!tag_spans_.empty() && start <= tag_spans_.back().first + tag_spans_.back().second) {
        auto& last = tag_spans_.back();
        last.second = std::max(last.first + last.second, start + length) - last.first;
        return;
    }
    if (tag_spans_.size() == 8) {
        tag_bytes_earlier_ += tag_spans_.front().second;
        tag_spans_.erase(tag_spans_.begin());
    }
    tag_spans_.emplace_back(start, length);
}

FrameReport FrameWalker::finish()
{
    walk_pending(true);
    report_.stream_length = pending_offset_ + pending_.size();
    judge_the_end();
    return report_;
}

// An LF or CR LF right after where the last frame, or an ID3v1 tag, ends
// the stream: the file ended there before a line-based client added it.
void FrameWalker::note_line_end_appended()
{
    const std::uint64_t length = report_.stream_length;
    if (tail_size_ == 0 || tail_[tail_size_ - 1] != '\n')
        return;
    for (const int added : {1, 2}) {
        const auto k = static_cast<std::size_t>(added);
        if (added == 2 && (tail_size_ < 2 || tail_[tail_size_ - 2] != '\r'))
            break;
        const bool after_frame = report_.found() && length >= k && last_frame_end_ == length - k;
        const bool after_id3v1 = tail_size_ >= 128 + k && std::memcmp(tail_ + tail_size_ - 128 - k, "TAG", 3) == 0;
        if (after_frame || after_id3v1) {
            report_.line_end_appended = added;
            return;
        }
    }
}

// Tags at the end of the stream (APE, Lyrics3v2, then ID3v1 last) are
// neither frames nor a break in their chain.
void FrameWalker::judge_the_end()
{
    const std::uint64_t length = report_.stream_length;
    // A tag at the end that says it is longer than what is left has lost
    // bytes of its own (or the file was cut in it): the frames tell which.
    // Only the tag before the audio running past the end means the audio is gone.
    report_.id3v2_past_end = skip_ > 0 && skipping_leading_id3v2_;
    if (open_tag_) {
        add_tag_span(*open_tag_, length - *open_tag_);
        open_tag_.reset();
    }
    const std::uint64_t leading = std::min(report_.id3v2_bytes, length);
    note_line_end_appended();
    const std::uint64_t end_tags = measure_end_tags(leading);
    const std::uint64_t tags_start = length - end_tags;
    if (report_.found() && last_frame_end_ > tags_start) {
        if (end_tag_came_up_short(tags_start)) {
            ++report_.end_tags_short;
            report_.bytes_missing += last_frame_end_ - tags_start;
        } else {
            take_back_last_frame();
        }
    }
    if (open_break_ && *open_break_ < tags_start)
        ++report_.chain_breaks;
    count_bytes_outside_frames(leading, end_tags);
}

// An APE or Lyrics3v2 tag measured by its own size starts a few bytes
// inside the last frame: the tag lost bytes of its own (CRs of CR LF
// pairs in its text), not the frame, if what follows the frame holds at
// least as many LFs (all of it is counted when it lies in the tail kept).
bool FrameWalker::end_tag_came_up_short(std::uint64_t tags_start) const
{
    const std::uint64_t overlap = last_frame_end_ - tags_start;
    if (report_.ape_bytes + report_.lyrics3_bytes == 0 || last_frame_start_ >= tags_start || overlap > max_slip)
        return false;
    const std::uint64_t after_frame = report_.stream_length - std::min(report_.stream_length, last_frame_end_);
    if (after_frame > tail_size_)
        return true;
    const unsigned char* from = tail_ + tail_size_ - after_frame;
    return static_cast<std::uint64_t>(std::count(from, tail_ + tail_size_, '\n')) >= overlap;
}

// The bytes of the tags at the end: ID3v1 last, Lyrics3v2 right before it,
// APE before those.
std::uint64_t FrameWalker::measure_end_tags(std::uint64_t leading)
{
    std::uint64_t end_tags = 0;
    if (tail_size_ >= 128 && report_.stream_length >= leading + 128 &&
        std::memcmp(tail_ + tail_size_ - 128, "TAG", 3) == 0) {
        report_.id3v1 = true;
        end_tags = 128 + measure_lyrics3_tag(leading, 128);
    } else if (const std::size_t lost = id3v1_bytes_lost(leading); lost > 0) {
        report_.id3v1 = true;
        ++report_.end_tags_short;
        report_.bytes_missing += lost;
        end_tags = 128 - lost + measure_lyrics3_tag(leading, 128 - lost);
    }
    if (const std::size_t lost = report_.lyrics3_bytes > 0 ? lyrics3_bytes_lost(end_tags) : 0; lost > 0) {
        ++report_.end_tags_short;
        report_.bytes_missing += lost;
        report_.lyrics3_bytes -= lost;
        end_tags -= lost;
    }
    return end_tags + measure_ape_tag(end_tags, leading);
}

// An ID3v1 tag is 128 bytes. One that lost CRs of its own (a CR LF in its
// text, or track 13 before genre 10) starts a few bytes later than 128
// from the end, and what follows its "TAG" holds at least as many LFs.
std::size_t FrameWalker::id3v1_bytes_lost(std::uint64_t leading) const
{
    constexpr std::size_t most = 8;
    for (std::size_t lost = 1; lost <= most; ++lost) {
        const std::size_t size = 128 - lost;
        if (tail_size_ < size || report_.stream_length < leading + size)
            return 0;
        const unsigned char* tag = tail_ + tail_size_ - size;
        if (std::memcmp(tag, "TAG", 3) == 0 && static_cast<std::size_t>(std::count(tag, tag + size, '\n')) >= lost)
            return lost;
    }
    return 0;
}

// Lyrics3v2: its size in six digits, then "LYRICS200", right before ID3v1.
std::uint64_t FrameWalker::measure_lyrics3_tag(std::uint64_t leading, std::size_t id3v1_size)
{
    if (tail_size_ < id3v1_size + 15 || std::memcmp(tail_ + tail_size_ - id3v1_size - 9, "LYRICS200", 9) != 0)
        return 0;
    const unsigned char* digits = tail_ + tail_size_ - id3v1_size - 15;
    std::uint64_t size = 0;
    bool valid = true;
    for (int i = 0; i < 6; ++i) {
        valid = valid && digits[i] >= '0' && digits[i] <= '9';
        size = size * 10 + static_cast<std::uint64_t>(digits[i] - '0');
    }
    if (!valid || size < 11 || size + 15 + id3v1_size > report_.stream_length - leading)
        return 0;
    report_.lyrics3_bytes = size + 15;
    return size + 15;
}

// An APE tag's footer right before the `later` bytes of tags after it.
std::uint64_t FrameWalker::measure_ape_tag(std::uint64_t later, std::uint64_t leading)
{
    if (tail_size_ < later + 32)
        return 0;
    const unsigned char* footer = tail_ + tail_size_ - later - 32;
    if (std::memcmp(footer, "APETAGEX", 8) != 0)
        return 0;
    const std::uint64_t size = formats::le32(footer + 12) + ((formats::le32(footer + 20) & 0x80000000u) ? 32 : 0);
    if (size < 32 || size + later > report_.stream_length - leading)
        return 0;
    report_.ape_bytes = size;
    return size;
}

// An APE footer a few bytes after where the Lyrics3v2 tag after it says it
// should end: that tag lost bytes of its own (CRs of its lyrics), as many
// as it holds LFs at least. How many, or 0.
std::size_t FrameWalker::lyrics3_bytes_lost(std::uint64_t later) const
{
    constexpr std::size_t most = max_slip;
    for (std::size_t lost = 1; lost <= most && lost <= report_.lyrics3_bytes; ++lost) {
        const std::uint64_t after_footer = later - lost;
        if (tail_size_ < after_footer + 32)
            return 0;
        const unsigned char* footer = tail_ + tail_size_ - after_footer - 32;
        const unsigned char* lyrics = footer + 32;
        if (std::memcmp(footer, "APETAGEX", 8) == 0 &&
            static_cast<std::size_t>(std::count(lyrics, lyrics + report_.lyrics3_bytes - lost, '\n')) >= lost)
            return lost;
    }
    return 0;
}

// The last "frame" ran into the tags: the stream ended inside it.
void FrameWalker::take_back_last_frame()
{
    if (last_frame_audio_) {
        --report_.frames;
        if (report_.stream_count <= report_.streams.size())
            --report_.streams.back().frames;
    }
    bytes_in_frames_ -= last_frame_end_ - last_frame_start_;
    report_.last_frame_truncated = true;
    open_break_.reset();
}

// Tag bytes: those the walk passed, and the end tags where it did not.
void FrameWalker::count_bytes_outside_frames(std::uint64_t leading, std::uint64_t end_tags)
{
    const std::uint64_t length = report_.stream_length;
    const std::uint64_t tags_start = length - end_tags;
    std::uint64_t tag_bytes = tag_bytes_earlier_;
    std::uint64_t covered_at_end = 0;
    for (const auto& [start, size] : tag_spans_) {
        const std::uint64_t stop = std::min(start + size, length);
        if (start >= stop)
            continue;
        tag_bytes += stop - start;
        if (stop > tags_start)
            covered_at_end += stop - std::max(start, tags_start);
    }
    tag_bytes += end_tags - std::min(end_tags, covered_at_end);
    const std::uint64_t at_edges = leading + end_tags;
    report_.tag_bytes_between = tag_bytes > at_edges ? tag_bytes - at_edges : 0;
    const std::uint64_t accounted = tag_bytes + bytes_in_frames_;
    report_.bytes_outside_frames = length > accounted ? length - accounted : 0;
}

}  // namespace kelbrin
