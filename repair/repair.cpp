#include "repair.h"

#include "drop_pairs.h"
#include "line_bytes.h"

#include <cerrno>
#include <memory>
#include <unistd.h>

namespace kelbrin {

namespace {

bool write_all(int fd, const unsigned char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t put = ::write(fd, data, size);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

RepairResult failed(RepairResult result, RepairFailure side)
{
    result.failure = side;
    result.error = errno;
    return result;
}

}  // namespace

ssize_t read_some(int fd, unsigned char* data, std::size_t size)
{
    ssize_t got;
    do {
        got = ::read(fd, data, size);
    } while (got < 0 && errno == EINTR);
    return got;
}

StreamFilter::StreamFilter(std::size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity),
      buffer_(std::make_unique_for_overwrite<unsigned char[]>(capacity_ + 1))
{
}

std::span<const unsigned char> StreamFilter::repair(std::size_t size)
{
    unsigned char* span = read_area();
    if (size == 0)
        return {};
    if (held_cr_) {
        buffer_[0] = CR;
        span = buffer_.get();
        ++size;
    }
    held_cr_ = span[size - 1] == CR;
    if (held_cr_)
        --size;
    const std::size_t kept = drop_pairs(span, size);
    drunk_spots_ += size - kept;
    return {span, kept};
}

std::span<const unsigned char> StreamFilter::finish()
{
    if (!held_cr_)
        return {};
    held_cr_ = false;
    return {&CR, 1};
}

RepairResult repair_stream(int in_fd, int out_fd, const RepairOptions& options)
{
    StreamFilter filter(options.chunk_size);
    std::uint64_t bytes_read = 0;
    RepairResult result;

    for (;;) {
        const ssize_t got = read_some(in_fd, filter.read_area(), filter.capacity());
        if (got < 0)
            return failed(result, RepairFailure::read);
        if (got == 0)
            break;
        bytes_read += static_cast<std::uint64_t>(got);
        const auto repaired = filter.repair(static_cast<std::size_t>(got));
        result.drunk_spots = filter.drunk_spots();
        if (!write_all(out_fd, repaired.data(), repaired.size()))
            return failed(result, RepairFailure::write);
        if (options.on_progress)
            options.on_progress(bytes_read);
    }

    const auto rest = filter.finish();
    if (!write_all(out_fd, rest.data(), rest.size()))
        return failed(result, RepairFailure::write);
    return result;
}

}  // namespace kelbrin
