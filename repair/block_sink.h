#pragma once

#include "repair/byte_stream.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace kelbrin {

// Whole blocks of the output per write, as the page cache and the disk like
// them best.
inline constexpr std::size_t OUTPUT_BLOCK_SIZE = 64 * 1024;

// Passes bytes on to another sink in writes that end on a block boundary of
// the output: whatever is left over (less than a block) is held and goes out
// in front of the next write, in the same system call. flush() writes what
// is held; only the last write of a file needs to be short. The filter drops
// a few bytes from every read, so without this each write would end at an
// odd offset and the next would start there.
class BlockSink : public ByteSink {
public:
    explicit BlockSink(ByteSink& target, std::size_t block_size = OUTPUT_BLOCK_SIZE);

    int write_all(const unsigned char* data, std::size_t size) override;
    using ByteSink::write_all;
    // Writes what is held, then `size` more bytes, in one call and whatever
    // boundary that ends on. 0, or the failure.
    int flush(const unsigned char* data = nullptr, std::size_t size = 0);

    // What one read of the input gave, repaired: in whole blocks, except
    // that the read that reaches the input's known length (-1: unknown) goes
    // out whole, in one call. 0, or the failure.
    int pass_on(std::span<const unsigned char> repaired, std::uint64_t bytes_read, std::int64_t expected_size);

    std::uint64_t bytes_written() const { return written_; }
    // Where the output ends so far, the bytes held back included.
    std::uint64_t bytes_taken() const { return written_ + held_size_; }

private:
    ByteSink& target_;
    std::size_t block_size_;
    std::unique_ptr<unsigned char[]> held_;
    std::size_t held_size_ = 0;
    std::uint64_t written_ = 0;  // passed on to the target so far
};

}  // namespace kelbrin
