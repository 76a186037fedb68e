#include "platform/memory.h"

namespace kelbrin {

// Large pages on Windows need a privilege a user seldom holds: no hint.
void advise_large_pages(void*, std::size_t) {}

}  // namespace kelbrin
