#include "repair/repair.h"

#include "repair/block_sink.h"
#include "repair/drop_pairs.h"
#include "repair/line_bytes.h"

#include <algorithm>
#include <cstdint>
#include <memory>

namespace kelbrin {

namespace {

constexpr std::size_t CACHE_LINE = 64;
constexpr std::size_t INPUT_PAGE = 4096;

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

std::size_t read_capacity(std::size_t chunk_size)
{
    return chunk_size < OUTPUT_BLOCK_SIZE ? chunk_size : chunk_size + chunk_size / 8;
}

std::size_t next_read_size(std::uint64_t output_end, const RepairResult& so_far, std::size_t chunk_size)
{
    if (chunk_size < OUTPUT_BLOCK_SIZE)
        return chunk_size == 0 ? 1 : chunk_size;
    // Before anything is read, guess a pair in 256 bytes, as in compressed audio.
    const double drop_share = so_far.bytes_read == 0 ? 1.0 / 256
                                                     : static_cast<double>(so_far.drunk_spots) /
                                                           static_cast<double>(so_far.bytes_read);
    // The input that should give `output` bytes: a quarter more CRs than
    // expected and a few (pairs come unevenly), in whole pages so that every
    // read starts on a page of the input too.
    const auto input_for = [drop_share](std::uint64_t output) {
        const auto expected_drops = static_cast<std::uint64_t>(static_cast<double>(output) * drop_share);
        const std::uint64_t input = output + expected_drops + expected_drops / 4 + 64;
        return (input + INPUT_PAGE - 1) / INPUT_PAGE * INPUT_PAGE;
    };
    // Where many bytes go (text), no read of about the chunk size reaches a
    // boundary, and plain reads of the chunk size keep the buffer and the
    // pages it passes through small, which then counts for more.
    const std::size_t capacity = read_capacity(chunk_size);
    if (input_for(chunk_size) > capacity)
        return chunk_size;
    std::uint64_t wanted_output = chunk_size - output_end % chunk_size;
    if (wanted_output < OUTPUT_BLOCK_SIZE)  // not a read worth making on its own
        wanted_output += chunk_size;
    return static_cast<std::size_t>(std::min<std::uint64_t>(input_for(wanted_output), capacity));
}

RepairResult repair_stream(ByteSource& input, ByteSink& output, const RepairOptions& options)
{
    StreamFilter filter(read_capacity(options.chunk_size));
    BlockSink blocks(output);
    RepairResult result;

    for (;;) {
        const std::size_t wanted = next_read_size(blocks.bytes_taken(), result, options.chunk_size);
        const ReadResult got = input.read(filter.read_area(), wanted);
        if (got.error != 0)
            return failed(result, RepairFailure::read, got.error);
        if (got.size == 0)
            break;
        result.bytes_read += got.size;
        const auto repaired = filter.repair(got.size);
        result.drunk_spots = filter.drunk_spots();
        if (const int error = blocks.pass_on(repaired, result.bytes_read, options.expected_size))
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
