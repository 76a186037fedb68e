#pragma once
// The last word on a restored FLAC stream: STREAMINFO carries the MD5 of
// the whole decoded audio. A frame's CRC-16 and the check that its
// subframes fill it leave a frame of verbatim or noise-like samples
// undecided now and then (two placements pass both); the MD5 decides, and
// confirms every placement of a restored stream at once. Decoding is
// libFLAC's (Debian: libflac-dev); a build without it says so.

#include <cstddef>
#include <span>
#include <vector>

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

// A frame its CRC-16 and the frame check leave undecided.
struct UndecidedFrame {
    std::size_t ordinal = 0;                           // frames of the stream before it
    std::size_t from = 0, to = 0;                      // its bytes in the stream, CRs not put back
    std::vector<std::vector<std::size_t>> placements;  // each way of putting its CRs back (positions in the stream)
};

struct Md5Choice {
    AudioMd5 outcome = AudioMd5::differs;  // matches: exactly one combination of placements does
    std::vector<std::size_t> chosen;        // that combination: a placement per undecided frame
};

// Which combination of the undecided frames' placements gives the audio
// STREAMINFO's MD5, the rest of the stream restored by `crs_before`. The
// stream is decoded once and each placement's frame once on its own; the
// MD5 is then taken once per combination from the samples, a state copied
// at each undecided frame. The frames start at `frames_from`; the
// undecided ones are in stream order.
Md5Choice choose_by_audio_md5(std::span<const unsigned char> bytes, std::span<const std::size_t> crs_before,
                              std::size_t frames_from, std::span<const UndecidedFrame> undecided);

}  // namespace kelbrin::formats::flac
