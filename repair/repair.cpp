#include "repair.h"

#include "block_sink.h"
#include "drop_pairs.h"
#include "line_bytes.h"

#include <cstdint>
#include <memory>

namespace kelbrin {

namespace {

RepairResult failed(RepairResult result, RepairFailure side, int error)
{
    result.failure = side;
    result.error = error;
    return result;
}

constexpr std::size_t CACHE_LINE = 64;

unsigned char* first_aligned_after(unsigned char* start)
{
    const auto address = reinterpret_cast<std::uintptr_t>(start + 1);
    return start + 1 + (CACHE_LINE - address % CACHE_LINE) % CACHE_LINE;
}

}  // namespace

StreamFilter::StreamFilter(std::size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity),
      buffer_(std::make_unique_for_overwrite<unsigned char[]>(capacity_ + CACHE_LINE)),
      read_area_(first_aligned_after(buffer_.get()))
{
}

std::span<const unsigned char> StreamFilter::repair(std::size_t size)
{
    unsigned char* span = read_area();
    if (size == 0)
        return {};
    if (held_cr_) {
        --span;
        *span = CR;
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

RepairResult repair_stream(ByteSource& input, ByteSink& output, const RepairOptions& options)
{
    StreamFilter filter(options.chunk_size);
    BlockSink blocks(output);
    RepairResult result;

    for (;;) {
        const ReadResult got = input.read(filter.read_area(), filter.capacity());
        if (got.error != 0)
            return failed(result, RepairFailure::read, got.error);
        if (got.size == 0)
            break;
        result.bytes_read += got.size;
        const auto repaired = filter.repair(got.size);
        result.drunk_spots = filter.drunk_spots();
        const bool all_read = options.expected_size >= 0 &&
                              result.bytes_read >= static_cast<std::uint64_t>(options.expected_size);
        const int error = all_read ? blocks.flush(repaired.data(), repaired.size())
                                   : blocks.write_all(repaired.data(), repaired.size());
        if (error != 0)
            return failed(result, RepairFailure::write, error);
        if (options.on_progress)
            options.on_progress(result.bytes_read);
    }

    const auto rest = filter.finish();
    if (const int error = blocks.flush(rest.data(), rest.size()))
        return failed(result, RepairFailure::write, error);
    return result;
}

}  // namespace kelbrin
