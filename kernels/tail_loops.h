#pragma once

// The byte-at-a-time loops that finish what the vector kernels leave after
// their last whole block. Inline, so that each kernel is compiled with its
// tail as one function, as the portable ones are.

#include "kernels/kernel_set.h"
#include "repair/line_bytes.h"

#include <cstddef>

namespace kelbrin::portable {

// drop_pairs from read cursor `read` and write cursor `kept`.
inline std::size_t drop_pairs_from(unsigned char* data, std::size_t read, std::size_t kept, std::size_t size)
{
    for (; read < size; ++read) {
        const bool drunk = data[read] == CR && read + 1 < size && data[read + 1] == LF;
        data[kept] = data[read];
        kept += !drunk;
    }
    return kept;
}

// A control byte text does not use: not TAB, LF, FF or CR.
inline bool is_control(unsigned char byte)
{
    return (byte < 0x20 && byte != '\t' && byte != LF && byte != '\f' && byte != CR) || byte == 0x7F;
}

// Adds data[from, size) to `counts`, data[-2] and data[-1] being given.
inline void count_tail(ByteCounts& counts, const unsigned char* data, std::size_t from, std::size_t size,
                       unsigned char before_last, unsigned char last)
{
    for (std::size_t i = from; i < size; ++i) {
        const unsigned char one_back = i >= 1 ? data[i - 1] : last;
        const unsigned char two_back = i >= 2 ? data[i - 2] : (i == 1 ? last : before_last);
        const bool lf = data[i] == LF;
        counts.lfs += lf;
        counts.crs += data[i] == CR;
        counts.lfs_after_cr += lf && one_back == CR;
        counts.lfs_after_cr_cr += lf && one_back == CR && two_back == CR;
        counts.controls += is_control(data[i]);
        counts.high += data[i] >= 0x80;
    }
}

}  // namespace kelbrin::portable
