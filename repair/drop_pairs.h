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
// Uses the kernel of the best instruction set this CPU has (kernels/).
std::size_t drop_pairs(unsigned char* data, std::size_t size);

}  // namespace kelbrin
