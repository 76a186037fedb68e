#pragma once

#include <cstddef>

namespace kelbrin {

// Removes, in place, the CR of every CR LF pair that lies wholly inside
// data[0, size) and returns the new size. Only a CR directly followed by LF
// goes; every other byte keeps its value and order:
//
//   CUR  NEXT   action
//   CR   LF     drop CUR (a drunk spot)
//   CR   other  keep CUR
//   CR   (end)  keep CUR  (the caller decides about a CR that ends a read)
//   any  any    keep CUR
//
// The write cursor never passes the read cursor, so working in place is safe.
// Uses the fastest kernel this CPU supports.
std::size_t drop_pairs(unsigned char* data, std::size_t size);

// The kernels, each giving exactly the same result.
enum class Kernel { reference, portable, sse2, avx2, avx512 };

bool kernel_supported(Kernel kernel);
const char* kernel_name(Kernel kernel);
Kernel fastest_kernel();
std::size_t drop_pairs_with(Kernel kernel, unsigned char* data, std::size_t size);

}  // namespace kelbrin
