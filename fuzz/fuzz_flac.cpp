// The flac walker and checker on any bytes: see format_checks.h.
#include "formats/flac/flac.h"

#include "fuzz/format_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    namespace format = kelbrin::formats::flac;
    kelbrin::fuzzing::check_format(
        {data, size}, [](std::span<const unsigned char> b) { return format::verify(b); },
        [](std::span<const unsigned char> b) { return format::restore(b); });
    // The frame check alone, on any bytes taken as one frame.
    if (size > 0)
        (void)format::frame_decodes({data + 1, size - 1}, data[0] % 33);
    return 0;
}
