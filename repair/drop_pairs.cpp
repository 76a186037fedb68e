// The filter's inner loop: the kernel of the best instruction set this CPU
// has (kernels/), chosen once.
#include "repair/drop_pairs.h"

#include "kernels/kernel_set.h"

namespace kelbrin {

std::size_t drop_pairs(unsigned char* data, std::size_t size)
{
    static const auto kernel = best_kernel_set().drop_pairs;
    return kernel(data, size);
}

}  // namespace kelbrin
