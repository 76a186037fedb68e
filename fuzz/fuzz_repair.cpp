// The repair filter against its plain reference: the input is cut at
// fuzzer-chosen points into reads of varying sizes and streamed through the
// filter; each kernel the CPU supports also runs on the whole input and on
// each piece. Bytes and counts must agree exactly.
#include "kernels/kernel_set.h"
#include "repair/repair.h"

#include "fuzz/pieces.h"

#include <algorithm>
#include <cstring>
#include <vector>

using kelbrin::fuzzing::consume_read_sizes;
using kelbrin::fuzzing::for_each_piece;
using kelbrin::fuzzing::require;
using Bytes = std::vector<unsigned char>;

namespace {

Bytes by_reference(Bytes bytes)
{
    bytes.resize(kelbrin::drop_pairs_reference(bytes.data(), bytes.size()));
    return bytes;
}

// Every table of kernels this CPU runs gives the reference's bytes.
void require_every_kernel_matches(const Bytes& input, const Bytes& expected)
{
    for (const kelbrin::KernelSet& kernels : kelbrin::kernel_sets()) {
        if (!kelbrin::cpu_runs(kernels))
            continue;
        Bytes bytes = input;
        bytes.resize(kernels.drop_pairs(bytes.data(), bytes.size()));
        require(bytes == expected);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider provider(data, size);
    const std::vector<std::size_t> cuts = consume_read_sizes(provider, 8, 300);
    const Bytes input = provider.ConsumeRemainingBytes<unsigned char>();
    const Bytes expected = by_reference(input);
    require_every_kernel_matches(input, expected);

    kelbrin::StreamFilter filter(*std::max_element(cuts.begin(), cuts.end()));
    Bytes streamed;
    for_each_piece(input.size(), cuts, [&](std::size_t at, std::size_t piece) {
        std::memcpy(filter.read_area(), input.data() + at, piece);
        // Each kernel on the piece by itself, too.
        const Bytes slice(input.begin() + static_cast<std::ptrdiff_t>(at),
                          input.begin() + static_cast<std::ptrdiff_t>(at + piece));
        require_every_kernel_matches(slice, by_reference(slice));
        const auto out = filter.repair(piece);
        streamed.insert(streamed.end(), out.begin(), out.end());
    });
    const auto rest = filter.finish();
    streamed.insert(streamed.end(), rest.begin(), rest.end());
    require(streamed == expected);
    require(filter.drunk_spots() == input.size() - expected.size());
    return 0;
}
