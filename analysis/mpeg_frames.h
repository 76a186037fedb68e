#pragma once

#include "formats/mpeg/frame_header.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace kelbrin {

// Where a frame's successor is off by a few bytes, the frame has lost or
// gained bytes (a CR removed or added): the walk follows it, as far as this.
inline constexpr std::size_t max_slip = 32;

// A run of frames of one format: a file may hold several one after another.
struct StreamInfo {
    FrameHeader header;          // its first frame
    std::uint64_t frames = 0;    // audio frames
    std::uint64_t start = 0;     // offset of its first frame
};

struct FrameReport {
    std::uint64_t stream_length = 0;
    std::uint64_t frames = 0;                // audio frames; an info frame is not one
    std::uint64_t chain_breaks = 0;          // next header not where the last frame ended
    std::uint64_t bytes_outside_frames = 0;  // in neither a frame nor a tag
    bool last_frame_truncated = false;       // the stream ends inside a frame
    std::optional<FrameHeader> first;        // the first frame found
    std::optional<std::uint64_t> declared_frames;  // by a Xing/Info or VBRI header of the first stream
    const char* declared_by = nullptr;       // "Xing", "Info" or "VBRI"
    std::uint64_t id3v2_bytes = 0;           // the ID3v2 tags at the start, footers included
    int id3v2_tags = 0;                      // how many tags those are
    bool id3v2_past_end = false;             // the ID3v2 tag before the audio says it goes past the end
    bool first_frame_cut = false;            // the stream ends inside the frame its audio starts with
    bool id3v1 = false;                      // the 128-byte "TAG" block at the end
    std::uint64_t ape_bytes = 0;             // an APE tag at the end
    std::uint64_t lyrics3_bytes = 0;         // a Lyrics3v2 tag before the ID3v1 tag
    std::uint64_t tag_bytes_between = 0;     // tags neither at the start nor at the end

    // Breaks where the next header is a few bytes off: a frame short by the
    // bytes it lacks (its successor starts early) or long by bytes it gained.
    std::uint64_t short_frames = 0;
    std::uint64_t short_frames_holding_lfs = 0;  // hold at least as many LFs as bytes lacking
    std::uint64_t bytes_missing = 0;
    std::uint64_t tags_short = 0;  // a tag ending inside the frame or tag after it: CRs removed from it
    std::uint64_t end_tags_short = 0;  // tags at the end shorter than they say: the same
    std::uint64_t long_frames = 0;
    std::uint64_t bytes_extra = 0;

    // An LF (1) or CR LF (2) after the last frame or the ID3v1 tag, which a
    // line-based client appends to a last "line" without one; 0: none.
    int line_end_appended = 0;

    std::vector<StreamInfo> streams;         // the first few streams, in order
    std::uint64_t stream_count = 0;          // all of them

    bool found() const { return first.has_value(); }
    // Frames of the first stream: what its info header counts.
    std::uint64_t first_stream_frames() const { return streams.empty() ? 0 : streams.front().frames; }
};

// One frame as the walk takes it: where it starts, the length its header
// declares, and how far off the next header is (negative: that many bytes
// early, the frame is short; positive: late, it gained bytes; 0: on time or
// none follows).
struct FrameSeen {
    std::uint64_t offset = 0;
    std::size_t declared_length = 0;
    int slip = 0;
    bool audio = true;  // false for the info frame
};

// Walks the frames of a stream fed a block at a time, keeping no more than a
// few frames of it. A sync is believed only after several valid headers in a
// row (or one right after a tag or at the start that is an info frame, or a
// short chain that ends where a tag or the stream does), so that stray 0xFF
// bytes in audio data are not taken for frames. In sync, a next header a few
// bytes off is followed (a frame lost or gained bytes); otherwise the chain
// breaks and a new sync must be believed again: one header of the same
// stream alone is not enough. A chain of another format is a new stream.
class FrameWalker {
public:
    void add(const unsigned char* data, std::size_t size);
    FrameReport finish();
    // Called for every frame taken, in order (a last frame that runs into
    // the tags at the end is taken back by finish() without a call).
    void on_frame(std::function<void(const FrameSeen&)> observer) { on_frame_ = std::move(observer); }

private:
    void walk_pending(bool at_end);
    std::size_t walk(std::size_t at, std::size_t limit, bool at_end);
    void take_frame(std::size_t& at, bool at_end);
    std::optional<FrameHeader> take_header(std::size_t at);
    bool take_info_frame(std::size_t at, const FrameHeader& header, std::size_t length);
    void count_frame(bool audio);
    bool take_whole_frame(std::size_t& at, std::size_t length, bool at_end);
    bool take_slipped_frame(std::size_t& at, std::size_t length, bool at_end);
    void account_slipped_frame(std::size_t at, std::size_t length, std::size_t distance, bool early);
    void account_frame(std::size_t at, std::size_t taken, std::size_t declared, int slip);
    void at_boundary(std::size_t& at, bool at_end);
    void search(std::size_t& at, std::size_t limit, bool at_end);
    std::optional<FrameHeader> header_at(std::size_t at) const;
    std::size_t frame_length(std::size_t at, const FrameHeader& header, const FrameHeader* stream) const;
    bool believable_start(std::size_t at, bool at_boundary, bool at_end) const;
    bool believable_chain(std::size_t at, const FrameHeader& first, bool at_end) const;
    bool chain_may_end(std::size_t at, bool at_end) const;
    void adopt_stream(std::size_t at, const FrameHeader& header);
    void begin_stream(std::size_t at, const FrameHeader& header);
    static bool has_info_header(const unsigned char* frame, const FrameHeader& header, std::size_t length);
    void note_info_header(std::size_t at, const FrameHeader& header, std::size_t length);
    void add_tag_span(std::uint64_t start, std::uint64_t length);
    void judge_the_end();
    bool end_tag_came_up_short(std::uint64_t tags_start) const;
    bool ape_footer_after_items(std::size_t at) const;
    std::size_t bytes_from_before(std::size_t at, std::size_t distance, unsigned char* out, std::size_t count) const;
    bool take_early_id3v2(std::size_t at, std::size_t distance, const unsigned char* bytes);
    std::uint64_t measure_end_tags(std::uint64_t leading);
    std::uint64_t measure_lyrics3_tag(std::uint64_t leading, std::size_t id3v1_size);
    std::size_t id3v1_bytes_lost(std::uint64_t leading) const;
    std::size_t lyrics3_bytes_lost(std::uint64_t later) const;
    std::uint64_t measure_ape_tag(std::uint64_t later, std::uint64_t leading);
    void take_back_last_frame();
    void count_bytes_outside_frames(std::uint64_t leading, std::uint64_t end_tags);
    void note_line_end_appended();
    void keep_tail(const unsigned char* data, std::size_t size);
    void keep_tag_tail(const unsigned char* data, std::size_t size);
    void find_short_tag(std::size_t at, bool at_end);

    struct View {
        const unsigned char* data = nullptr;
        std::size_t size = 0;
        std::uint64_t offset = 0;  // in the stream, of data[0]
    };
    View view_;                           // the bytes being walked
    std::vector<unsigned char> pending_;  // bytes not walked yet
    std::uint64_t pending_offset_ = 0;    // stream offset of pending_[0]
    std::uint64_t skip_ = 0;              // bytes of a tag still to pass
    bool skipping_leading_id3v2_ = false; // that tag is an ID3v2 tag before any frame
    bool in_sync_ = false;                // a frame of the stream starts at the walk's position
    bool boundary_ = true;                // a tag or a new stream may start here
    std::optional<FrameHeader> stream_;   // the stream being walked
    std::size_t free_length_ = 0;         // its unpadded frame length, when free format
    std::optional<std::uint64_t> open_break_;  // where the chain last broke off
    std::optional<std::uint64_t> open_tag_;    // start of a tag of unknown length (Lyrics3)
    std::vector<std::pair<std::uint64_t, std::uint64_t>> tag_spans_;  // start, length
    std::uint64_t bytes_in_frames_ = 0;
    std::uint64_t last_frame_start_ = 0;
    std::uint64_t last_frame_end_ = 0;
    bool last_frame_audio_ = false;
    bool first_frame_of_stream_ = false;   // the walk has just found a stream
    bool any_frame_ = false;
    std::optional<FrameHeader> next_header_;  // read already, at next_header_at_ in the stream
    std::uint64_t next_header_at_ = 0;
    std::uint64_t tag_bytes_earlier_ = 0;  // of spans no longer kept
    FrameReport report_;
    std::function<void(const FrameSeen&)> on_frame_;
    unsigned char tail_[4096] = {};       // the last bytes, for the tags at the end
    std::size_t tail_size_ = 0;
    unsigned char tag_tail_[max_slip] = {};  // the last bytes of the tag just passed
    std::size_t tag_tail_size_ = 0;
};

}  // namespace kelbrin
