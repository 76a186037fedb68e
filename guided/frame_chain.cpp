#include "guided/frame_chain.h"

#include <algorithm>
#include <cstring>

#include "guided/tag_content.h"
#include "repair/line_bytes.h"

namespace kelbrin::guided {

std::size_t id3v1_short_by(std::span<const unsigned char> bytes, std::size_t at);

namespace {

// The shortest free-format frame taken for one: a header and a little.
constexpr std::size_t min_free_length = 16;

class Walk {
public:
    Walk(std::span<const unsigned char> bytes, bool at_end, std::size_t limit,
         std::optional<FrameHeader> stream = std::nullopt)
        : bytes_(bytes), at_end_(at_end), limit_(limit), stream_(stream)
    {
    }

    // A free-format stream's header carries, as its length, the length of
    // its unpadded frames.
    std::optional<FrameHeader> header_at(std::size_t at) const
    {
        if (at + 4 > bytes_.size())
            return std::nullopt;
        auto header = parse_frame_header(bytes_.data() + at);
        if (!header || (stream_ && !same_stream(*header, *stream_)))
            return std::nullopt;
        if (header->free_format) {
            const std::size_t unpadded = stream_ ? stream_->length : free_length_from(at, *header);
            if (unpadded == 0)
                return std::nullopt;
            header->length = unpadded + padding_bytes(*header);
        }
        return header;
    }

    // A free-format frame is as long as the distance to the next header of
    // its stream. Frames may have lost bytes: the longer of the first two
    // distances, unpadded. 0 where no second header is found.
    std::size_t free_length_from(std::size_t at, const FrameHeader& header) const
    {
        std::size_t longest = 0;
        for (int frame = 0; frame < 2; ++frame) {
            const auto here = frame == 0 ? std::optional<FrameHeader>(header) : parse_frame_header_at(at);
            const std::size_t next = next_header_like(at, header);
            if (!here || next == 0)
                break;
            longest = std::max(longest, next - at - std::min(next - at, padding_bytes(*here)));
            at = next;
        }
        return longest;
    }

    std::size_t next_header_like(std::size_t at, const FrameHeader& header) const
    {
        const std::size_t end = std::min(at + max_frame_length + 1, bytes_.size());
        for (std::size_t next = at + min_free_length; next + 4 <= end; ++next) {
            next = find_ff(next);
            if (next + 4 > end)
                break;
            if (const auto found = parse_frame_header(bytes_.data() + next); found && same_stream(*found, header))
                return next;
        }
        return 0;
    }

    // Takes the stream of `header`, found at `at`, for the walk's.
    void adopt(const FrameHeader& header)
    {
        stream_ = header;
        if (header.free_format)
            stream_->length = header.length - padding_bytes(header);
    }

    // The stream may end at `at`: exactly at the end, or at an ID3v1, APE
    // or Lyrics3 tag that runs to the end.
    bool ends_at(std::size_t at) const
    {
        const std::size_t size = bytes_.size();
        if (at == size)
            return at_end_;
        if (at_end_ && at + 128 == size && std::memcmp(bytes_.data() + at, "TAG", 3) == 0)
            return true;
        if (at_end_ && id3v1_short_by(bytes_, at) > 0)
            return true;
        return (at + 8 <= size && std::memcmp(bytes_.data() + at, "APETAGEX", 8) == 0) ||
               (at + 11 <= size && std::memcmp(bytes_.data() + at, "LYRICSBEGIN", 11) == 0);
    }

    // A tag begins at `at`, between frames (before another stream, or one
    // the stream goes on after): ID3v2, or ID3v1's 128 bytes.
    bool tag_follows(std::size_t at) const
    {
        if (at + 10 <= bytes_.size() && id3v2_length(bytes_.subspan(at, 10)) > 0)
            return true;
        return at + 128 <= bytes_.size() && std::memcmp(bytes_.data() + at, "TAG", 3) == 0;
    }

    // A frame may follow at `at`: a header of the stream there, and another
    // where that one ends (or the end of the stream).
    // (That one may have lost bytes too.)
    bool frame_follows(std::size_t at) const
    {
        const auto header = header_at(at);
        if (!header)
            return false;
        const std::size_t next = at + header->length;
        for (std::size_t lost = 0; lost <= max_lost_per_frame && lost + 4 < header->length; ++lost)
            if (ends_at(next - lost) || header_at(next - lost) || tag_follows(next - lost))
                return true;
        return false;
    }

    // Three headers in a row, each where the last one ends.
    bool believable(std::size_t at) const
    {
        std::size_t next = at;
        for (int seen = 0; seen < 3; ++seen) {
            if (seen > 0 && ends_at(next))
                return true;
            const auto header = header_at(next);
            if (!header)
                return false;
            next += header->length;
        }
        return true;
    }

    // At the very start of the audio, where a stream's first frame belongs:
    // four headers of one stream in a row, each where the last one ends or
    // a few bytes before (the first frames may have lost CRs too).
    bool believable_at_start(std::size_t at) const
    {
        const auto first = header_at(at);
        if (!first)
            return false;
        std::size_t next = at;
        for (int seen = 0; seen < 3; ++seen) {
            const auto header = header_at(next);
            if (!header || !same_stream(*header, *first))
                return false;
            const std::size_t end = next + header->length;
            if (seen > 0 && ends_at(end))
                return true;
            std::size_t lost = 0;
            while (lost <= max_lost_per_frame && lost + 4 < header->length && !ends_at(end - lost) &&
                   !(header_at(end - lost) && same_stream(*header_at(end - lost), *first)))
                ++lost;
            if (lost > max_lost_per_frame || lost + 4 >= header->length)
                return false;
            if (ends_at(end - lost))
                return true;
            next = end - lost;
        }
        return true;
    }

    // The first believable frame start from `from` on, before the limit;
    // where to search on when there is none (the limit, or `from` past it).
    // Where another stream begins (streams of other formats one after the
    // other), the walk goes on with that one.
    std::size_t search(std::size_t from)
    {
        for (std::size_t at = from; at < limit_ && at + 4 <= bytes_.size(); ++at) {
            at = find_ff(at);
            if (at >= limit_ || at + 4 > bytes_.size())
                break;
            if (believable(at))
                return at;
            if (const auto other = another_stream_at(at)) {
                adopt(*other);
                return at;
            }
        }
        return std::max(from, limit_);
    }

    // A stream other than the walk's begins at `at`: its first frame whole,
    // the next header where it ends, and more as at the start of the audio
    // (those may have lost CRs). Not a lone header near the end, which the
    // bytes of a tag there can hold.
    std::optional<FrameHeader> another_stream_at(std::size_t at) const
    {
        if (!stream_)
            return std::nullopt;
        const Walk fresh(bytes_, at_end_, limit_);
        const auto header = fresh.header_at(at);
        if (!header || same_stream(*header, *stream_))
            return std::nullopt;
        const auto second = fresh.header_at(at + header->length);
        if (!second || !same_stream(*second, *header))
            return std::nullopt;
        return fresh.believable_at_start(at) ? header : std::nullopt;
    }

    std::optional<FrameHeader> parse_frame_header_at(std::size_t at) const
    {
        if (at + 4 > bytes_.size())
            return std::nullopt;
        return parse_frame_header(bytes_.data() + at);
    }

    WalkPoint run(std::vector<ChainFrame>& frames, WalkPoint from)
    {
        const auto stopped = [&](std::size_t at, bool searching) {
            const bool finished = at_end_ && at >= limit_;
            return WalkPoint{.at = at, .searching = searching, .finished = finished, .stream = stream_};
        };
        std::size_t at = from.at;
        if (from.searching && !(!stream_ && at < limit_ && believable_at_start(at))) {
            at = search(at);
            if (at >= limit_)
                return stopped(at, true);
        }
        if (!stream_)
            if (const auto first = header_at(at))
                adopt(*first);
        while (at < limit_) {
            const auto header = header_at(at);
            if (!header) {
                at = search(at + 1);
                if (at >= limit_)
                    return stopped(at, true);
                continue;
            }
            const std::size_t end = at + header->length;
            ChainFrame frame{.offset = at, .header = *header};
            if (end > bytes_.size()) {
                // The stream ends inside it: cut, or the last frame lost
                // CRs, which it can only have where it holds an LF.
                const std::size_t missing = end - bytes_.size();
                if (at_end_ && missing <= max_lost_per_frame && missing + 4 < header->length &&
                    lf_count(bytes_, at + 4, bytes_.size()) >= 1) {
                    frame.short_by = missing;
                    frames.push_back(frame);
                    return {.at = bytes_.size(), .searching = false, .finished = true, .stream = stream_};
                }
                return {.at = at, .searching = false, .finished = true, .stream = stream_};
            }
            if (!ends_at(end) && !header_at(end) && !tag_follows(end)) {
                for (std::size_t lost = 1; lost <= max_lost_per_frame && lost + 4 < header->length; ++lost) {
                    if (ends_at(end - lost) || tag_follows(end - lost) || frame_follows(end - lost)) {
                        frame.short_by = lost;
                        break;
                    }
                }
                if (frame.short_by == 0) {
                    // Not a frame that merely lost bytes: pass it and look for the chain again.
                    frames.push_back(frame);
                    at = search(end);
                    if (at >= limit_)
                        return stopped(at, true);
                    continue;
                }
            }
            frames.push_back(frame);
            if (ends_at(frame.offset + frame.held()))
                return {.at = frame.offset + frame.held(), .searching = false, .finished = true, .stream = stream_};
            at = frame.offset + frame.held();
        }
        return stopped(at, false);
    }

private:
    std::size_t find_ff(std::size_t from) const
    {
        const void* found = std::memchr(bytes_.data() + from, 0xFF, bytes_.size() - from);
        return found ? static_cast<std::size_t>(static_cast<const unsigned char*>(found) - bytes_.data())
                     : bytes_.size();
    }

    std::span<const unsigned char> bytes_;
    bool at_end_;
    std::size_t limit_;
    std::optional<FrameHeader> stream_;
};

}  // namespace

std::size_t id3v1_short_by(std::span<const unsigned char> bytes, std::size_t at)
{
    if (at >= bytes.size() || bytes.size() - at >= 128 || bytes.size() - at < 128 - max_lost_per_frame ||
        std::memcmp(bytes.data() + at, "TAG", 3) != 0)
        return 0;
    const std::size_t short_by = 128 - (bytes.size() - at);
    const auto lfs = static_cast<std::size_t>(std::count(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end(), LF));
    return lfs >= short_by ? short_by : 0;
}

std::optional<std::size_t> audio_start_behind(std::span<const unsigned char> bytes, std::size_t declared,
                                              std::size_t most_lost, bool at_end)
{
    if (declared > bytes.size())
        return std::nullopt;
    most_lost = std::min(most_lost, declared);
    const Walk walk(bytes, at_end, bytes.size());
    // Nearest the declared end first: the fewest bytes lost. Three whole
    // frames in a row first; then frames that may have lost bytes too.
    for (const bool strict : {true, false})
        for (std::size_t lost = 0; lost <= most_lost; ++lost) {
            const std::size_t at = declared - lost;
            if (bytes.size() - at >= 4 && bytes[at] == 0xFF &&
                (strict ? walk.believable(at) : walk.believable_at_start(at)))
                return lost;
        }
    return std::nullopt;
}

FrameChain tag_at_start(std::span<const unsigned char> bytes, bool at_end)
{
    FrameChain chain;
    chain.tag_length = id3v2_length(bytes);
    if (chain.tag_length > max_mended_tag) {
        chain.tag_too_large = true;
    } else if (chain.tag_length > 0 && chain.tag_length <= bytes.size()) {
        // Each lost byte was a CR before one of the tag's LFs.
        const std::size_t lfs = static_cast<std::size_t>(
            std::count(bytes.begin() + 10, bytes.begin() + static_cast<std::ptrdiff_t>(chain.tag_length), LF));
        const std::size_t most_lost = std::min(lfs, chain.tag_length - 10);
        if (const auto lost = audio_start_behind(bytes, chain.tag_length, most_lost, at_end)) {
            chain.tag_short_by = *lost;
        } else if (const auto before_tag =
                       next_tag_behind(bytes, chain.tag_length, std::min(most_lost, max_tag_crs))) {
            chain.tag_short_by = *before_tag;
            chain.tag_followed_by_tag = true;
        }
    } else if (chain.tag_length > bytes.size()) {
        chain.tag_length = 0;  // a tag that says it is longer than the file: no tag to trust
    }
    return chain;
}

std::optional<std::size_t> next_tag_behind(std::span<const unsigned char> bytes, std::size_t declared,
                                           std::size_t most_lost)
{
    const auto tag_at = [&](std::size_t at) { return at + 10 <= bytes.size() && id3v2_length(bytes.subspan(at, 10)) > 0; };
    if (declared < 10 || declared > bytes.size())
        return std::nullopt;
    if (tag_at(declared))
        return 0;
    // "ID3" early in the tag's own frames is not the next tag: no LF is
    // left before it for the CRs it would say the tag lost.
    std::size_t lfs_left = lf_count(bytes, 10, declared);
    for (std::size_t lost = 1; lost <= std::min(declared - 10, most_lost); ++lost) {
        lfs_left -= bytes[declared - lost] == LF;
        if (lost <= lfs_left && tag_at(declared - lost))
            return lost;
    }
    return std::nullopt;
}

FrameChain walk_chain(std::span<const unsigned char> bytes)
{
    FrameChain chain = tag_at_start(bytes, true);
    WalkPoint from;
    from.at = chain.tag_length - chain.tag_short_by;
    if (chain.tag_too_large && chain.tag_length <= bytes.size()) {
        const std::size_t back = std::min(chain.tag_length, max_lost_behind_large_tag);
        chain.tag_short_by =
            audio_start_behind(bytes.subspan(chain.tag_length - back), back, back, true).value_or(0);
        from.at = chain.tag_length - chain.tag_short_by;
    }
    walk_frames(bytes, true, bytes.size(), from, chain.frames);
    return chain;
}

WalkPoint walk_frames(std::span<const unsigned char> bytes, bool at_end, std::size_t limit, WalkPoint from,
                      std::vector<ChainFrame>& frames)
{
    if (from.finished)
        return from;
    return Walk(bytes, at_end, std::min(limit, bytes.size()), from.stream).run(frames, from);
}

}  // namespace kelbrin::guided
