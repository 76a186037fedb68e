// The MP4 box locator on any bytes: see format_checks.h.
#include "formats/mp4/mp4.h"

#include "fuzz/format_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    namespace format = kelbrin::formats::mp4;
    const auto locate = [](std::span<const unsigned char> b) { return format::locate(b); };
    kelbrin::fuzzing::check_format({data, size}, locate, locate);
    return 0;
}
