#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace kelbrin {

// Bytes asked for by each read. Any size gives the same output; this one is
// chosen for speed.
inline constexpr std::size_t REPAIR_CHUNK_SIZE = 256 * 1024;

// Which side of the copy failed, if any.
enum class RepairFailure { none, read, write };

struct RepairResult {
    std::uint64_t drunk_spots = 0;  // CRs left out of the output
    RepairFailure failure = RepairFailure::none;
    int error = 0;  // errno of the failed call
};

struct RepairOptions {
    std::size_t chunk_size = REPAIR_CHUNK_SIZE;
    // Called after each read with the number of input bytes read so far.
    std::function<void(std::uint64_t)> on_progress{};
};

// Copies in_fd to out_fd up to the end of the input, leaving out the CR of
// every CR LF pair, also of a pair split between two reads. A CR that is the
// last byte of the input is kept. Stops at the first failed read or write and
// says which one failed; neither descriptor is closed.
RepairResult repair_stream(int in_fd, int out_fd, const RepairOptions& options = {});

}  // namespace kelbrin
