#pragma once
// gzip files for the tests, made with zlib as gzip makes them, and text
// whose gzip data holds a given number of CR LF pairs (the CRs a text-mode
// transfer can lose).

#include <zlib.h>

#include <cstddef>
#include <random>
#include <string>

namespace kelbrin::testing_support {

// `data` deflated by zlib: raw deflate for `window_bits` -15, a gzip
// member for 15 + 16.
inline std::string deflated(const std::string& data, int level, int window_bits, int strategy = Z_DEFAULT_STRATEGY)
{
    z_stream stream{};
    deflateInit2(&stream, level, Z_DEFLATED, window_bits, 8, strategy);
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// A gzip member of `data` (zlib's header: no name, time 0).
inline std::string gzipped(const std::string& data, int level = 6)
{
    return deflated(data, level, 15 + 16);
}

// Lines of words, `size` bytes, from `seed`.
inline std::string words(std::size_t size, unsigned seed)
{
    static const char* const vocabulary[] = {"frame", "chunk", "member", "page", "tag", "header", "stream",
                                             "byte",  "line",  "CR",     "LF",   "the", "of",     "and"};
    std::mt19937 generator(seed);
    std::string text;
    while (text.size() < size) {
        text += vocabulary[generator() % std::size(vocabulary)];
        text += generator() % 9 == 0 ? "\n" : " ";
    }
    text.resize(size);
    return text;
}

inline std::size_t crlf_pairs(const std::string& bytes)
{
    std::size_t pairs = 0;
    for (std::size_t at = bytes.find("\r\n"); at != std::string::npos; at = bytes.find("\r\n", at + 1))
        ++pairs;
    return pairs;
}

// The gzip file of the first text of `size` bytes (seeds from `seed` on)
// whose gzip data holds exactly `pairs` CR LF pairs.
inline std::string gzip_with_pairs(std::size_t size, std::size_t pairs, unsigned seed = 1)
{
    for (;; ++seed)
        if (std::string file = gzipped(words(size, seed)); crlf_pairs(file) == pairs)
            return file;
}

}  // namespace kelbrin::testing_support
