#include "platform/memory.h"

#include <cstdint>

#ifdef __linux__
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace kelbrin {

void advise_large_pages([[maybe_unused]] void* data, [[maybe_unused]] std::size_t size)
{
#ifdef __linux__
    constexpr std::size_t large_page = std::size_t{2} << 20;
    if (size < large_page)
        return;
    // madvise takes whole pages: the pages wholly inside the range.
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) / page * page;
    const auto end = (reinterpret_cast<std::uintptr_t>(data) + size) / page * page;
    if (end > begin)
        (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);  // a refused hint changes nothing
#endif
}

}  // namespace kelbrin
