#pragma once
// MPEG audio frame headers (MPEG 1, 2 and 2.5; Layers I, II and III) and
// the size an ID3v2 tag declares: what the verdicts' frame walker, the
// guided repair's frame chain and the Layer II and III checks all read.

#include <cstddef>
#include <optional>
#include <span>

namespace kelbrin {

// One MPEG audio frame header (MPEG 1, 2 and 2.5; Layers I, II and III).
struct FrameHeader {
    int version_x10 = 0;   // 10, 20 or 25: MPEG 1, 2 or 2.5
    int layer = 0;         // 1, 2 or 3
    int bitrate_kbps = 0;  // 0: free format
    int sample_rate = 0;   // Hz
    bool padding = false;
    bool mono = false;
    bool free_format = false;
    std::size_t length = 0;  // bytes, header included; 0 for free format (the stream decides)
};

// The header starting at `bytes` (4 bytes are read), if it is a valid one.
// A free-format header is accepted with length 0: its frames are as long as
// the distance from one header of the stream to the next.
std::optional<FrameHeader> parse_frame_header(const unsigned char* bytes);

// The longest frame there is: MPEG 2.5 Layer II at 160 kbit/s, 8 kHz, padded.
inline constexpr std::size_t max_frame_length = 2881;

// Whether two headers belong to one stream: same version, layer, sample
// rate, channels and free format or not (bitrate and padding may change).
bool same_stream(const FrameHeader& a, const FrameHeader& b);

// The bytes padding adds to a frame: a slot (4 bytes in Layer I, 1 else).
std::size_t padding_bytes(const FrameHeader& header);

// The length of the ID3v2 tag whose 10-byte header starts `bytes`, footer
// included; 0 where none starts there.
std::size_t id3v2_length(std::span<const unsigned char> bytes);

}  // namespace kelbrin
