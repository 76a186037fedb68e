#pragma once

#include <cstddef>

namespace kelbrin {

// Tells the system that `size` bytes from `data`, fresh memory about to be
// filled with a whole file, are best backed by large pages: a fault per
// 4 KiB page costs more than the format layer's own work on such a file.
// A hint: nothing happens where the system offers no such thing.
void advise_large_pages(void* data, std::size_t size);

}  // namespace kelbrin
