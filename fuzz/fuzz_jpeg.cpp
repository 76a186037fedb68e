// The JPEG placement on any bytes: the input split into the CRs lost (from
// its last bytes) and the picture. A placement found puts exactly that many
// CRs back, each before an LF of the picture, ascending; decided only when
// found; not found, the LFs placed before the walk stopped, as many or
// fewer. The segment locator on the picture too (see format_checks.h).
#include "formats/jpeg/jpeg.h"
#include "formats/jpeg/segments.h"

#include "fuzz/format_checks.h"

#include "fuzz/pieces.h"

#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using kelbrin::fuzzing::require;
    FuzzedDataProvider provider(data, size);
    const auto lost = provider.ConsumeIntegralInRange<std::size_t>(0, 300);
    const std::vector<unsigned char> picture = provider.ConsumeRemainingBytes<unsigned char>();
    const auto locate = [](std::span<const unsigned char> b) { return kelbrin::formats::jpeg::locate(b); };
    kelbrin::fuzzing::check_format(picture, locate, locate);
    const auto placement = kelbrin::formats::jpeg::place_lost_crs(picture, lost);
    // Not found: never decided, and what was placed before the walk stopped
    // is at most what was lost.
    require(placement.found || (!placement.decided && placement.restore_before.size() <= lost));
    require(!placement.found || placement.restore_before.size() == lost);
    for (std::size_t i = 0; i < placement.restore_before.size(); ++i) {
        const std::size_t at = placement.restore_before[i];
        require(at < picture.size() && picture[at] == '\n');
        require(i == 0 || placement.restore_before[i - 1] < at);
    }
    return 0;
}
