#pragma once

#include <cstddef>
#include <cstdint>

namespace kelbrin {

// Line-ending evidence of a byte stream, gathered a block at a time, and
// what tells text from binary data.
struct LineEndingCounts {
    std::uint64_t bytes = 0;
    std::uint64_t lfs = 0;
    std::uint64_t crs = 0;
    std::uint64_t crlf_pairs = 0;      // LFs that follow a CR
    std::uint64_t lfs_after_cr_cr = 0; // LFs that follow CR CR
    std::uint64_t controls = 0;        // control bytes text does not use
    std::uint64_t high = 0;            // bytes 0x80 and above

    std::uint64_t bare_lfs() const { return lfs - crlf_pairs; }
    std::uint64_t lone_crs() const { return crs - crlf_pairs; }
};

class LineEndingCounter {
public:
    void add(const unsigned char* data, std::size_t size);
    const LineEndingCounts& counts() const { return counts_; }

private:
    LineEndingCounts counts_;
    unsigned char before_last_ = 0;  // the two bytes before the next block
    unsigned char last_ = 0;
};

// Text: hardly a control byte other than TAB, LF, FF and CR, and not mostly
// high bytes (UTF-8 text in most scripts stays well below that).
bool looks_like_text(const LineEndingCounts& counts);

// Random-like bytes (compressed data): control and high bytes about as often
// as among random bytes, so that each LF follows a CR once in 256 times.
bool looks_random(const LineEndingCounts& counts);

}  // namespace kelbrin
