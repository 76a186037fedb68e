#pragma once
// What both fuzz targets do: cut their input into reads of fuzzer-chosen
// sizes, and stop at the first broken promise.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace kelbrin::fuzzing {

// (The line of the broken promise is printed; clang 14 has no std::source_location.)
inline void require(bool holds, const char* file = __builtin_FILE(), int line = __builtin_LINE())
{
    if (!holds) {
        std::fprintf(stderr, "requirement failed: %s:%d\n", file, line);
        std::abort();
    }
}

// Between 1 and max_count read sizes, each from 1 to max_size bytes.
inline std::vector<std::size_t> consume_read_sizes(FuzzedDataProvider& provider, int max_count, std::size_t max_size)
{
    std::vector<std::size_t> sizes;
    const int count = provider.ConsumeIntegralInRange<int>(1, max_count);
    for (int i = 0; i < count; ++i)
        sizes.push_back(provider.ConsumeIntegralInRange<std::size_t>(1, max_size));
    return sizes;
}

// Calls visit(offset, size) for each piece of `total` bytes, cut at the
// read sizes in turn, over and over.
template <typename Visit>
void for_each_piece(std::size_t total, const std::vector<std::size_t>& sizes, Visit visit)
{
    std::size_t at = 0;
    for (std::size_t read = 0; at < total; ++read) {
        const std::size_t piece = std::min(sizes[read % sizes.size()], total - at);
        visit(at, piece);
        at += piece;
    }
}

}  // namespace kelbrin::fuzzing
