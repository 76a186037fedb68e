#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

namespace kelbrin {

// The two bytes a text-mode transfer is about.
inline constexpr unsigned char CR = 0x0D;
inline constexpr unsigned char LF = 0x0A;

// The positions of the LFs in bytes[from, to).
inline std::vector<std::size_t> lf_positions(std::span<const unsigned char> bytes, std::size_t from, std::size_t to)
{
    std::vector<std::size_t> found;
    for (std::size_t at = from; at < to; ++at)
        if (bytes[at] == LF)
            found.push_back(at);
    return found;
}

// How many LFs bytes[from, to) holds.
inline std::size_t lf_count(std::span<const unsigned char> bytes, std::size_t from, std::size_t to)
{
    return static_cast<std::size_t>(std::count(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                                               bytes.begin() + static_cast<std::ptrdiff_t>(to), LF));
}

}  // namespace kelbrin
