#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "repair/byte_stream.h"

namespace kelbrin {

// Bytes asked for by each read, about (see next_read_size). Any size gives
// the same output; this one is chosen for speed.
inline constexpr std::size_t REPAIR_CHUNK_SIZE = 256 * 1024;

// Which side of the copy failed, if any.
enum class RepairFailure { none, read, write };

struct RepairResult {
    std::uint64_t drunk_spots = 0;  // CRs left out of the output
    std::uint64_t bytes_read = 0;   // input bytes read, also from a pipe
    RepairFailure failure = RepairFailure::none;
    int error = 0;  // the system's code of the failure (errno on POSIX)
};

// What was done up to a failed read or write, with the failure.
inline RepairResult failed(RepairResult so_far, RepairFailure side, int error)
{
    so_far.failure = side;
    so_far.error = error;
    return so_far;
}

// The filter's state from one read to the next, for a caller that does its
// own reading: read up to capacity() bytes into read_area(), then repair().
// A CR that ends a read is held back until the next byte shows whether it
// is half of a pair.
class StreamFilter {
public:
    explicit StreamFilter(std::size_t capacity = REPAIR_CHUNK_SIZE);

    std::size_t capacity() const { return capacity_; }
    // Starts on a cache line: the system copies into and out of it faster
    // than at an odd address.
    unsigned char* read_area() { return read_area_; }

    // Repairs the `size` bytes just read into read_area(), in place. The
    // bytes to pass on stay valid until the next call.
    std::span<const unsigned char> repair(std::size_t size);
    // At the end of the input: what is still held back (a final CR, or nothing).
    std::span<const unsigned char> finish();

    std::uint64_t drunk_spots() const { return drunk_spots_; }

private:
    std::size_t capacity_;
    std::unique_ptr<unsigned char[]> buffer_;
    unsigned char* read_area_;  // in buffer_, with room for a held-back CR before it
    bool held_cr_ = false;
    std::uint64_t drunk_spots_ = 0;
};

// How many bytes repair_stream asks for next. A write into the page cache
// costs least when it starts and ends on a multiple of a large size in the
// file (the cache then holds it in large pages), and the filter drops a few
// bytes from every read. So, for reads of a block or more, this asks for
// what should bring the output (`output_end` bytes so far, held ones
// included) just past the next multiple of `chunk_size`, judging the CRs to
// come by the share dropped so far, and a little more. A guess that falls
// short only leaves a tail, less than a block, for the next write. Never
// more than read_capacity(chunk_size); smaller chunks are read as they are.
std::size_t next_read_size(std::uint64_t output_end, const RepairResult& so_far, std::size_t chunk_size);
std::size_t read_capacity(std::size_t chunk_size);

struct RepairOptions {
    // The size of each read, about (see next_read_size).
    std::size_t chunk_size = REPAIR_CHUNK_SIZE;
    // Called after each read with the number of input bytes read so far.
    std::function<void(std::uint64_t)> on_progress{};
    // The input's length where it is known in advance (a regular file), or
    // -1. Once that much is read the rest goes out at once, so that a small
    // file is written in one call rather than a block and a tail.
    std::int64_t expected_size = -1;
    // Called, where set, with memory about to hold a whole file (the format
    // layer reads a file whole): the front end may advise the system on it.
    std::function<void(void*, std::size_t)> advise_held_memory{};
};

// Copies the input to the output up to the end of the input, leaving out the
// CR of every CR LF pair, also of a pair split between two reads. A CR that
// is the last byte of the input is kept. The output is written in whole
// blocks (see BlockSink), the last write may be short. Stops at the first
// failed read or write and says which one failed.
RepairResult repair_stream(ByteSource& input, ByteSink& output, const RepairOptions& options = {});

}  // namespace kelbrin
