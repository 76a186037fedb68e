// Our own inflate against zlib's on any bytes: where it inflates them, it
// makes zlib's bytes, every copied byte equals the one that far back, and
// it ends where zlib ends.
#include "formats/common/traced_inflate.h"

#include <zlib.h>

#include <cstdlib>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::span<const unsigned char> bytes(data, size);
    std::uint64_t budget = 1 << 24;
    const auto traced = kelbrin::formats::traced_inflate(bytes, 0, 0, 0, {}, 1 << 20, budget);
    if (!traced)
        return 0;
    for (std::size_t o = 0; o < traced->output.size(); ++o)
        if (const std::size_t d = traced->distance[o]; d != 0 && (d > o || traced->output[o] != traced->output[o - d]))
            std::abort();
    z_stream stream{};
    if (inflateInit2(&stream, -15) != Z_OK)
        return 0;
    std::vector<unsigned char> out(traced->output.size() + 1);
    stream.next_in = const_cast<unsigned char*>(data);
    stream.avail_in = static_cast<uInt>(size);
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = inflate(&stream, Z_FINISH);
    const std::size_t made = out.size() - stream.avail_out;
    const bool same = status == Z_STREAM_END && stream.avail_in == 0 && made == traced->output.size() &&
                      std::equal(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(made), traced->output.begin());
    inflateEnd(&stream);
    // zlib is stricter with incomplete codes: where it refuses, ours may not.
    if (!same && status == Z_STREAM_END)
        std::abort();
    return 0;
}
