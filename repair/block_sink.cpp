#include "repair/block_sink.h"

#include <cstring>

namespace kelbrin {

BlockSink::BlockSink(ByteSink& target, std::size_t block_size)
    : target_(target),
      block_size_(block_size == 0 ? 1 : block_size),
      held_(std::make_unique_for_overwrite<unsigned char[]>(block_size_))
{
}

int BlockSink::write_all(const unsigned char* data, std::size_t size)
{
    if (size == 0)  // data may be null then, and memcpy must not see it
        return 0;
    const std::uint64_t end = written_ + held_size_ + size;
    const std::uint64_t aligned_end = end - end % block_size_;
    if (aligned_end <= written_ + held_size_) {
        // Not up to the next boundary yet: hold it all (less than a block).
        std::memcpy(held_.get() + held_size_, data, size);
        held_size_ += size;
        return 0;
    }
    // Up to the last boundary, held bytes first; the rest is held.
    const std::size_t from_data = static_cast<std::size_t>(aligned_end - written_) - held_size_;
    if (const int error = target_.write_all({held_.get(), held_size_}, {data, from_data}))
        return error;
    written_ = aligned_end;
    held_size_ = size - from_data;
    std::memcpy(held_.get(), data + from_data, held_size_);
    return 0;
}

int BlockSink::pass_on(std::span<const unsigned char> repaired, std::uint64_t bytes_read, std::int64_t expected_size)
{
    const bool all_read = expected_size >= 0 && bytes_read >= static_cast<std::uint64_t>(expected_size);
    return all_read ? flush(repaired.data(), repaired.size()) : write_all(repaired.data(), repaired.size());
}

int BlockSink::flush(const unsigned char* data, std::size_t size)
{
    if (held_size_ + size == 0)
        return 0;
    if (const int error = target_.write_all({held_.get(), held_size_}, {data, size}))
        return error;
    written_ += held_size_ + size;
    held_size_ = 0;
    return 0;
}

}  // namespace kelbrin
