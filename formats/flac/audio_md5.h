#pragma once
// The last word on a restored FLAC stream: STREAMINFO carries the MD5 of
// the whole decoded audio. A frame's CRC-16 and the check that its
// subframes fill it leave a frame of verbatim or noise-like samples
// undecided now and then (two placements pass both); the MD5 decides, and
// confirms every placement of a restored stream at once. Decoding is
// libFLAC's (Debian: libflac-dev); a build without it says so.

#include <cstddef>
#include <span>

namespace kelbrin::formats::flac {

enum class AudioMd5 {
    matches,
    differs,     // or the stream does not decode
    not_stored,  // STREAMINFO's MD5 is all zeros: the encoder left it out
    not_built_in,
};

// The stream is `bytes` with a CR put back before each of `crs_before`
// (ascending positions in `bytes`), read as it is decoded: not copied.
AudioMd5 check_audio_md5(std::span<const unsigned char> bytes, std::span<const std::size_t> crs_before = {});

}  // namespace kelbrin::formats::flac
