#pragma once
// The MPEG audio frames of a plain-repaired stream, walked from header to
// header, with the frames that come up short: the next header is k bytes
// before the end that the frame's own header gives.

#include "formats/mpeg/frame_header.h"

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace kelbrin::guided {

// The most CRs one frame may have lost for the walk to still see it.
inline constexpr std::size_t max_lost_per_frame = 3;

struct ChainFrame {
    std::size_t offset = 0;     // in the plain-repaired bytes
    FrameHeader header;         // header.length: the length it should have
    std::size_t short_by = 0;   // bytes missing: the frame holds length - short_by
    std::size_t held() const { return header.length - short_by; }
};

struct FrameChain {
    std::vector<ChainFrame> frames;  // in stream order; runs may be separated by junk
    // An ID3v2 tag at the start: the size it declares, and how many bytes
    // before that the audio really starts.
    std::size_t tag_length = 0;
    std::size_t tag_short_by = 0;
    // Longer than max_mended_tag: not held whole, not mended; its loss is
    // measured from the audio after it (up to max_lost_behind_large_tag).
    bool tag_too_large = false;
    // Another ID3v2 tag follows it (at tag_length - tag_short_by), not audio.
    bool tag_followed_by_tag = false;
};

// A tag at the start longer than this is not held in memory to be mended.
inline constexpr std::size_t max_mended_tag = 16 * 1024 * 1024;
// How far before a large tag's declared end its audio is looked for.
inline constexpr std::size_t max_lost_behind_large_tag = 256 * 1024;

// The frames of a whole stream, its ID3v2 tag first.
FrameChain walk_chain(std::span<const unsigned char> bytes);

// The ID3v2 tag at the start of the stream, if any: its declared length and
// how many bytes it came up short (no frames yet). `bytes` must hold the
// whole tag and walk_lookahead bytes after it, unless at_end.
FrameChain tag_at_start(std::span<const unsigned char> bytes, bool at_end);

// How many bytes before `declared` (the size its header declares) the tag
// at the start of `bytes` gives way to another ID3v2 tag, at most
// most_lost: each lost byte was a CR before one of the LFs left in the tag.
// None where no tag header stands there.
std::optional<std::size_t> next_tag_behind(std::span<const unsigned char> bytes, std::size_t declared,
                                           std::size_t most_lost);

// How many bytes before `declared` the audio really starts, at most
// most_lost: the nearest position at which frames follow one another (the
// bytes before `declared` are a tag that came up short). `bytes` must hold
// walk_lookahead bytes after `declared`, unless at_end. None: no frames there.
std::optional<std::size_t> audio_start_behind(std::span<const unsigned char> bytes, std::size_t declared,
                                              std::size_t most_lost, bool at_end);

// An ID3v1 tag (128 bytes, "TAG" first) from `at` to the end of `bytes`
// that came up short: by how many bytes (at most max_lost_per_frame, and no
// more than it has LFs); 0 for none, or one whole.
std::size_t id3v1_short_by(std::span<const unsigned char> bytes, std::size_t at);

// Bytes a walk may look past the last frame start it accepts (to check
// three headers in a row, each frame at most 2881 bytes long).
inline constexpr std::size_t walk_lookahead = 16 * 1024;

// Where a walk stopped and goes on.
struct WalkPoint {
    std::size_t at = 0;       // a frame's start, or where to search from
    bool searching = true;    // true: no frame known to start at `at`
    bool finished = false;    // the stream ended: nothing more to walk
    std::optional<FrameHeader> stream;  // the stream's first header: later ones must match it
};

// Walks the frames of a stretch of the stream from `from`, adding those that
// start before `limit` to `frames` (offsets within `bytes`). at_end: the
// stream ends where `bytes` does; otherwise `limit` must leave
// walk_lookahead bytes after it.
WalkPoint walk_frames(std::span<const unsigned char> bytes, bool at_end, std::size_t limit, WalkPoint from,
                      std::vector<ChainFrame>& frames);

}  // namespace kelbrin::guided
