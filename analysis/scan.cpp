// The scans of --check: the kernels of the best instruction set this CPU has
// (kernels/), chosen once.
#include "analysis/scan.h"

namespace kelbrin {

ByteCounts count_bytes(const unsigned char* data, std::size_t size, unsigned char before_last, unsigned char last)
{
    static const auto kernel = best_kernel_set().count_bytes;
    return kernel(data, size, before_last, last);
}

std::size_t find_sync(const unsigned char* data, std::size_t from, std::size_t to)
{
    static const auto kernel = best_kernel_set().find_sync;
    return kernel(data, from, to);
}

}  // namespace kelbrin
