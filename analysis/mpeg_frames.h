#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kelbrin {

// One MPEG audio frame header (MPEG 1, 2 and 2.5; Layers I, II and III).
struct FrameHeader {
    int version_x10 = 0;   // 10, 20 or 25: MPEG 1, 2 or 2.5
    int layer = 0;         // 1, 2 or 3
    int bitrate_kbps = 0;
    int sample_rate = 0;   // Hz
    bool padding = false;
    bool mono = false;
    std::size_t length = 0;  // bytes, header included
};

// The header starting at `bytes` (4 bytes are read), if it is a valid one
// with a computable length (free-format frames are not accepted).
std::optional<FrameHeader> parse_frame_header(const unsigned char* bytes);

// The longest frame there is: MPEG 2.5 Layer II at 160 kbit/s, 8 kHz, padded.
inline constexpr std::size_t max_frame_length = 2881;

struct FrameReport {
    std::uint64_t stream_length = 0;
    std::uint64_t frames = 0;                // audio frames; an info frame is not one
    std::uint64_t chain_breaks = 0;          // next header not where the last frame ended
    std::uint64_t bytes_outside_frames = 0;  // in neither a frame nor a tag
    bool last_frame_truncated = false;       // the stream ends inside a frame
    std::optional<FrameHeader> first;        // the first frame found
    std::optional<std::uint64_t> declared_frames;  // by a Xing/Info or VBRI header
    const char* declared_by = nullptr;       // "Xing", "Info" or "VBRI"
    std::uint64_t id3v2_bytes = 0;           // at the start, footer included
    bool id3v2_past_end = false;             // its size points past the end
    bool id3v1 = false;                      // the 128-byte "TAG" block at the end
    std::uint64_t ape_bytes = 0;             // an APE tag at the end

    bool found() const { return first.has_value(); }
};

// Walks the frames of a stream fed a block at a time, keeping no more than a
// few frames of it. The first sync is believed only after several valid
// headers in a row (or one at the very start of the audio that is an info
// frame or is followed by another), so that stray 0xFF bytes in audio data
// are not taken for frames. Once the stream is known, the walk picks up
// again at any header of the same stream: a cooked file shows each break.
class FrameWalker {
public:
    void add(const unsigned char* data, std::size_t size);
    FrameReport finish();

private:
    void walk_pending(bool at_end);
    std::size_t walk(std::size_t at, std::size_t limit, bool at_end);
    bool next_frame(std::size_t& at);
    void search(std::size_t& at, std::size_t limit, bool at_end);
    bool believable_sync(std::size_t at, bool at_end) const;
    bool believable_chain(std::size_t at, const FrameHeader& first, bool at_end) const;
    static bool has_info_header(const unsigned char* frame, const FrameHeader& header);
    void note_info_header(std::size_t at, const FrameHeader& header);
    void judge_the_end();
    void keep_tail(const unsigned char* data, std::size_t size);

    struct View {
        const unsigned char* data = nullptr;
        std::size_t size = 0;
        std::uint64_t offset = 0;  // in the stream, of data[0]
    };
    View view_;                           // the bytes being walked
    std::vector<unsigned char> pending_;  // bytes not walked yet
    std::uint64_t pending_offset_ = 0;    // stream offset of pending_[0]
    std::uint64_t skip_ = 0;              // bytes of the ID3v2 tag still to pass
    bool started_ = false;
    bool in_sync_ = false;
    std::optional<FrameHeader> stream_;   // the first frame believed
    std::optional<std::uint64_t> open_break_;  // where the chain last broke off
    std::uint64_t bytes_in_frames_ = 0;
    std::uint64_t last_frame_start_ = 0;
    std::uint64_t last_frame_end_ = 0;
    bool last_frame_audio_ = false;
    FrameReport report_;
    unsigned char tail_[128 + 32] = {};   // the last bytes, for the tags at the end
    std::size_t tail_size_ = 0;
};

}  // namespace kelbrin
