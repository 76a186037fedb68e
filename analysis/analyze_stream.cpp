#include "analyze_stream.h"

#include "repair/repair.h"

namespace kelbrin {

Analysis analyze_stream(ByteSource& input, const std::function<void(std::uint64_t)>& on_progress)
{
    Analysis analysis;
    LineEndingCounter line_endings;
    FrameWalker as_is;
    FrameWalker repaired;
    StreamFilter filter;
    std::uint64_t bytes_read = 0;

    for (;;) {
        const ReadResult got = input.read(filter.read_area(), filter.capacity());
        if (got.error != 0) {
            analysis.read_error = got.error;
            return analysis;
        }
        if (got.size == 0)
            break;
        const std::size_t size = got.size;
        bytes_read += size;
        // The original bytes first: the filter works in place.
        line_endings.add(filter.read_area(), size);
        as_is.add(filter.read_area(), size);
        const auto repaired_bytes = filter.repair(size);
        repaired.add(repaired_bytes.data(), repaired_bytes.size());
        if (on_progress)
            on_progress(bytes_read);
    }
    const auto rest = filter.finish();
    repaired.add(rest.data(), rest.size());

    analysis.line_endings = line_endings.counts();
    analysis.drunk_spots = filter.drunk_spots();
    analysis.as_is = as_is.finish();
    analysis.repaired = repaired.finish();
    analysis.judgement = judge(analysis.line_endings, analysis.as_is, analysis.repaired);
    return analysis;
}

}  // namespace kelbrin
