// The gzip walker and checker on any bytes: see format_checks.h.
#include "formats/gzip/gzip.h"

#include "fuzz/format_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    namespace format = kelbrin::formats::gzip;
    kelbrin::fuzzing::check_format(
        {data, size}, [](std::span<const unsigned char> b) { return format::verify(b); },
        [](std::span<const unsigned char> b) { return format::restore(b); });
    return 0;
}
