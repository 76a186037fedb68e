#pragma once
// The MPEG audio frames of a plain-repaired stream, walked from header to
// header, with the frames that come up short: the next header is k bytes
// before the end that the frame's own header gives.

#include "analysis/mpeg_frames.h"

#include <cstddef>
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
};

FrameChain walk_chain(std::span<const unsigned char> bytes);

}  // namespace kelbrin::guided
