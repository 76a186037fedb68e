// The repair filter against its plain reference: the input is cut at
// fuzzer-chosen points into reads of varying sizes and streamed through the
// filter; each kernel the CPU supports also runs on the whole input and on
// each piece. Bytes and counts must agree exactly.
#include "repair/drop_pairs.h"
#include "repair/repair.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <cstring>
#include <vector>

using kelbrin::Kernel;
using Bytes = std::vector<unsigned char>;

namespace {

Bytes with(Kernel kernel, Bytes bytes)
{
    bytes.resize(kelbrin::drop_pairs_with(kernel, bytes.data(), bytes.size()));
    return bytes;
}

void require(bool holds)
{
    if (!holds)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider provider(data, size);
    std::vector<std::size_t> cuts;
    const int cut_count = provider.ConsumeIntegralInRange<int>(1, 8);
    for (int i = 0; i < cut_count; ++i)
        cuts.push_back(provider.ConsumeIntegralInRange<std::size_t>(1, 300));
    const Bytes input = provider.ConsumeRemainingBytes<unsigned char>();
    const Bytes expected = with(Kernel::reference, input);

    for (const Kernel kernel : {Kernel::portable, Kernel::sse2, Kernel::avx2, Kernel::avx512})
        if (kelbrin::kernel_supported(kernel))
            require(with(kernel, input) == expected);

    std::size_t capacity = 1;
    for (const std::size_t cut : cuts)
        capacity = std::max(capacity, cut);
    kelbrin::StreamFilter filter(capacity);
    Bytes streamed;
    std::size_t at = 0;
    for (std::size_t read = 0; at < input.size(); ++read) {
        const std::size_t piece = std::min(cuts[read % cuts.size()], input.size() - at);
        std::memcpy(filter.read_area(), input.data() + at, piece);
        // Each kernel on the piece by itself, too.
        const Bytes slice(input.begin() + static_cast<std::ptrdiff_t>(at),
                          input.begin() + static_cast<std::ptrdiff_t>(at + piece));
        const Bytes slice_expected = with(Kernel::reference, slice);
        for (const Kernel kernel : {Kernel::portable, Kernel::sse2, Kernel::avx2, Kernel::avx512})
            if (kelbrin::kernel_supported(kernel))
                require(with(kernel, slice) == slice_expected);
        const auto out = filter.repair(piece);
        streamed.insert(streamed.end(), out.begin(), out.end());
        at += piece;
    }
    const auto rest = filter.finish();
    streamed.insert(streamed.end(), rest.begin(), rest.end());
    require(streamed == expected);
    require(filter.drunk_spots() == input.size() - expected.size());
    return 0;
}
