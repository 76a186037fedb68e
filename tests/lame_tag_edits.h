#pragma once
// Edits of a lame file that keep its LAME tag right: for the tests of the
// encoder's music CRC.

#include "guided/frame_chain.h"
#include "guided/music_crc.h"
#include "tests/fixture_bytes.h"

#include <cstdint>
#include <span>

namespace kelbrin::testing_support {

// Where the LAME tag starts in a file's Info frame, found as the tag is laid
// out after the Xing fields.
inline std::size_t lame_tag_at(const Bytes& bytes, std::size_t frame)
{
    const std::size_t xing = frame + 4 + ((bytes[frame + 3] >> 6) == 3 ? 17 : 32);
    const std::uint32_t flags = bytes[xing + 7];
    return xing + 8 + (flags & 1 ? 4 : 0) + (flags & 2 ? 4 : 0) + (flags & 4 ? 100 : 0) + (flags & 8 ? 4 : 0);
}

inline std::size_t first_frame_of(const Bytes& bytes)
{
    return id3v2_length(bytes);
}

// The fixture with the byte before the LF at `lf` turned into a CR, and its
// LAME tag's CRCs made right for it: a file whose encoder wrote that CR LF.
inline Bytes with_cr_before(Bytes bytes, std::size_t lf)
{
    bytes[lf - 1] = '\r';
    const std::size_t frame = first_frame_of(bytes);
    const auto tag = guided::parse_lame_tag(std::span(bytes).subspan(frame));
    const std::size_t lame = lame_tag_at(bytes, frame);
    const std::uint16_t music =
        guided::crc16(std::span(bytes).subspan(frame + tag->frame_length, tag->music_length - tag->frame_length));
    bytes[lame + 32] = static_cast<unsigned char>(music >> 8);
    bytes[lame + 33] = static_cast<unsigned char>(music);
    const std::uint16_t own = guided::crc16(std::span(bytes).subspan(frame, lame + 34 - frame));
    bytes[lame + 34] = static_cast<unsigned char>(own >> 8);
    bytes[lame + 35] = static_cast<unsigned char>(own);
    return bytes;
}

}  // namespace kelbrin::testing_support
