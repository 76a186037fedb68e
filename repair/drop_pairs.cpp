#include "drop_pairs.h"

namespace kelbrin {

namespace {
constexpr unsigned char CR = 0x0D;
constexpr unsigned char LF = 0x0A;
}  // namespace

std::size_t drop_pairs_reference(unsigned char* data, std::size_t size)
{
    std::size_t kept = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const bool drunk = data[i] == CR && i + 1 < size && data[i + 1] == LF;
        if (!drunk)
            data[kept++] = data[i];
    }
    return kept;
}

std::size_t drop_pairs(unsigned char* data, std::size_t size)
{
    return drop_pairs_reference(data, size);
}

}  // namespace kelbrin
