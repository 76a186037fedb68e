/*
 * Reads the whole input into one growing buffer, squeezes the CR LF pairs in place, has the
 * planner choose where CRs belong, then writes the buffer in slices with a CR between them.
 * Writing starts only after reading and planning, so a read error leaves the output untouched,
 * while a write error can leave part of it written.
 */
#include "guided_copy.h"

#include "repair/drop_pairs.h"
#include "repair/line_bytes.h"

#include <vector>

namespace kelbrin {

namespace {

RepairResult failed(RepairResult result, RepairFailure side, int error)
{
    result.failure = side;
    result.error = error;
    return result;
}

}  // namespace

RepairResult guided_copy(ByteSource& input, ByteSink& output, const RepairOptions& options,
                         guided::GuidedPlan& plan)
{
    RepairResult result;
    std::vector<unsigned char> bytes;
    // A chunk of 0 would make the first read ask for nothing and look like the end of the input.
    const std::size_t chunk = options.chunk_size == 0 ? REPAIR_CHUNK_SIZE : options.chunk_size;
    for (;;) {
        const std::size_t held = bytes.size();
        bytes.resize(held + chunk);
        const ReadResult got = input.read(bytes.data() + held, chunk);
        if (got.error != 0)
            return failed(result, RepairFailure::read, got.error);
        bytes.resize(held + got.size);
        if (got.size == 0)
            break;
        if (options.on_progress)
            options.on_progress(bytes.size());
    }
    result.bytes_read = bytes.size();
    // The whole input at once: a CR that ends it is kept, as the plain repair keeps it.
    const std::size_t kept = drop_pairs(bytes.data(), bytes.size());
    result.drunk_spots = bytes.size() - kept;
    bytes.resize(kept);

    plan = guided::plan_guided_repair(bytes);
    std::size_t at = 0;
    // Offsets count in the shortened buffer and must ascend, since lf - at is unsigned. With 10
    // bytes and offsets 4 and 7: bytes 0-3, CR, 4-6, CR, 7-9.
    for (const std::size_t lf : plan.restore_before) {
        if (const int error = output.write_all(bytes.data() + at, lf - at))
            return failed(result, RepairFailure::write, error);
        if (const int error = output.write_all(&CR, 1))
            return failed(result, RepairFailure::write, error);
        at = lf;
    }
    if (const int error = output.write_all(bytes.data() + at, bytes.size() - at))
        return failed(result, RepairFailure::write, error);
    return result;
}

}  // namespace kelbrin
