#pragma once
// MD5 (RFC 1321), with a state that can be copied midway: a FLAC stream's
// audio MD5 taken once up to a frame the CRC search left undecided, then
// on from there once per placement of its CRs. libFLAC keeps its own MD5
// inside its decoder, where it cannot be copied.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kelbrin::formats {

class Md5 {
public:
    void add(std::span<const unsigned char> bytes);
    // The digest of what was added so far (the state itself goes on unchanged).
    std::array<unsigned char, 16> digest() const;

private:
    void add_block(const unsigned char* block);

    std::array<std::uint32_t, 4> state_{0x67452301u, 0xefcdab89u, 0x98badcfeu, 0x10325476u};
    std::array<unsigned char, 64> pending_{};
    std::size_t pending_size_ = 0;
    std::uint64_t length_ = 0;  // bytes added
};

}  // namespace kelbrin::formats
