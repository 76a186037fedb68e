#pragma once

#include "kernels/kernel_set.h"

#include <cstddef>

namespace kelbrin {

// The byte scans of --check, with the kernels of the best instruction set
// this CPU has (kernels/kernel_set.h, where ByteCounts is).

// Counts over data[0, size); the two bytes before data[0] are `before_last`
// and `last` (0 at the start of a stream).
ByteCounts count_bytes(const unsigned char* data, std::size_t size, unsigned char before_last, unsigned char last);

// The first position p in [from, to) where a frame header could start:
// data[p] is 0xFF, data[p + 1] has the sync bits and a version and layer
// that exist, data[p + 2] a bitrate and sample rate index that exist.
// data[to] and data[to + 1] must be readable. Returns `to` when there is none.
std::size_t find_sync(const unsigned char* data, std::size_t from, std::size_t to);

}  // namespace kelbrin
