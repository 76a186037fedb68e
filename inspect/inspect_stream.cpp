/*
 * Reads a descriptor to its end once and examines it both as it is and as the repair would leave
 * it. Each block goes to the line ending counter and one frame walker, then through the filter to
 * a second walker; the results are gathered after the last block.
 */
#include "inspect_stream.h"

#include "repair/repair.h"

#include <cerrno>
#include <unistd.h>

namespace kelbrin {

Inspection inspect_stream(int fd, const std::function<void(std::uint64_t)>& on_progress)
{
    Inspection inspection;
    LineEndingCounter line_endings;
    FrameWalker as_is;
    FrameWalker repaired;
    StreamFilter filter;
    std::uint64_t bytes_read = 0;

    for (;;) {
        const ssize_t got = ::read(fd, filter.read_area(), filter.capacity());
        if (got < 0 && errno == EINTR)
            continue;
        // On a failed read only the error is set; the counts so far are not passed on.
        if (got < 0) {
            inspection.read_error = errno;
            return inspection;
        }
        if (got == 0)
            break;
        const auto size = static_cast<std::size_t>(got);
        bytes_read += size;
        // The original bytes first: the filter works in place.
        line_endings.add(filter.read_area(), size);
        as_is.add(filter.read_area(), size);
        const auto repaired_bytes = filter.repair(size);
        repaired.add(repaired_bytes.data(), repaired_bytes.size());
        if (on_progress)
            on_progress(bytes_read);
    }
    // The filter can still hold bytes at the end; the second walker needs them before its own
    // finish().
    const auto rest = filter.finish();
    repaired.add(rest.data(), rest.size());

    inspection.line_endings = line_endings.counts();
    inspection.judgement = judge(inspection.line_endings);
    inspection.drunk_spots = filter.drunk_spots();
    inspection.as_is = as_is.finish();
    inspection.repaired = repaired.finish();
    return inspection;
}

}  // namespace kelbrin
