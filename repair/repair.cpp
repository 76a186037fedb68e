#include "repair.h"

#include "drop_pairs.h"

#include <cerrno>
#include <memory>
#include <unistd.h>

namespace kelbrin {

namespace {

constexpr unsigned char CR = 0x0D;

ssize_t read_some(int fd, unsigned char* data, std::size_t size)
{
    ssize_t got;
    do {
        got = ::read(fd, data, size);
    } while (got < 0 && errno == EINTR);
    return got;
}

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

RepairResult repair_stream(int in_fd, int out_fd, const RepairOptions& options)
{
    const std::size_t chunk_size = options.chunk_size == 0 ? 1 : options.chunk_size;
    // buffer[0] is kept free for a CR that ended the previous read: it is
    // held back until the next byte shows whether it is half of a pair.
    const auto buffer = std::make_unique_for_overwrite<unsigned char[]>(chunk_size + 1);
    unsigned char* const fresh = buffer.get() + 1;
    bool held_cr = false;
    std::uint64_t bytes_read = 0;
    RepairResult result;

    for (;;) {
        const ssize_t got = read_some(in_fd, fresh, chunk_size);
        if (got < 0)
            return failed(result, RepairFailure::read);
        if (got == 0)
            break;
        bytes_read += static_cast<std::uint64_t>(got);

        unsigned char* span = fresh;
        std::size_t size = static_cast<std::size_t>(got);
        if (held_cr) {
            buffer[0] = CR;
            span = buffer.get();
            ++size;
        }
        held_cr = span[size - 1] == CR;
        if (held_cr)
            --size;

        const std::size_t kept = drop_pairs(span, size);
        result.drunk_spots += size - kept;
        if (!write_all(out_fd, span, kept))
            return failed(result, RepairFailure::write);
        if (options.on_progress)
            options.on_progress(bytes_read);
    }

    if (held_cr && !write_all(out_fd, &CR, 1))
        return failed(result, RepairFailure::write);
    return result;
}

}  // namespace kelbrin
