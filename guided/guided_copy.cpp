#include "guided_copy.h"

#include "repair/block_sink.h"
#include "repair/line_bytes.h"

#include <algorithm>
#include <vector>

namespace kelbrin {

RepairResult guided_copy(ByteSource& input, ByteSink& output, const RepairOptions& options,
                         guided::GuidedPlan& plan, std::size_t stretch, StreamAnalyzer* evidence)
{
    RepairResult result;
    StreamFilter filter(options.chunk_size);
    BlockSink blocks(output);  // whole blocks, not a write per restored CR
    guided::StreamPlanner planner;
    std::vector<unsigned char> held;  // the plain-repaired stream from `base` on
    std::size_t base = 0;
    std::size_t written = 0;  // stream position written up to
    std::size_t restored = 0;  // of the planned CRs, those written
    bool at_end = false;
    bool first = true;

    while (!at_end) {
        // At least one read each time round, so that a stretch too small
        // to plan anything in grows until it does.
        std::size_t wanted = stretch;
        do {
            const ReadResult got = input.read(filter.read_area(), filter.capacity());
            if (got.error != 0)
                return failed(result, RepairFailure::read, got.error);
            std::span<const unsigned char> repaired;
            if (got.size == 0) {
                at_end = true;
                repaired = filter.finish();
            } else {
                result.bytes_read += got.size;
                if (evidence)  // the original bytes first: the filter works in place
                    evidence->add_original(filter.read_area(), got.size);
                repaired = filter.repair(got.size);
                if (options.on_progress)
                    options.on_progress(result.bytes_read);
            }
            if (evidence)
                evidence->add_repaired(repaired.data(), repaired.size());
            held.insert(held.end(), repaired.begin(), repaired.end());
            if (first && held.size() >= 10)
                wanted = guided::StreamPlanner::first_stretch_wanted(held, stretch);
        } while (!at_end && held.size() < wanted);
        first = false;

        const std::size_t stable = planner.plan_stretch(held, base, at_end);
        const auto& restore = planner.plan().restore_before;
        for (; restored < restore.size() && restore[restored] < stable; ++restored) {
            const std::size_t lf = restore[restored];
            if (const int error = blocks.write_all(held.data() + (written - base), lf - written))
                return failed(result, RepairFailure::write, error);
            if (const int error = blocks.write_all(&CR, 1))
                return failed(result, RepairFailure::write, error);
            written = lf;
        }
        if (const int error = blocks.write_all(held.data() + (written - base), stable - written))
            return failed(result, RepairFailure::write, error);
        written = stable;

        const std::size_t keep = std::min(planner.keep_from(), written);
        held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(keep - base));
        base = keep;
    }
    if (const int error = blocks.flush())
        return failed(result, RepairFailure::write, error);
    result.drunk_spots = filter.drunk_spots();
    plan = planner.plan();
    return result;
}

}  // namespace kelbrin
