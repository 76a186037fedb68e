#pragma once

#include "analysis/judge.h"
#include "analysis/line_endings.h"
#include "analysis/mpeg_frames.h"
#include "analysis/structure.h"
#include "repair/byte_stream.h"
#include "repair/repair.h"

#include <cstdint>
#include <functional>

namespace kelbrin {

// What a file is and what the repair would make of it, without writing.
struct Analysis {
    LineEndingCounts line_endings;
    Judgement judgement{};
    std::uint64_t drunk_spots = 0;  // what the repair would remove
    FrameReport as_is;              // the frames of the file as it is
    FrameReport repaired;           // the frames of the file once repaired
    StructureCheck structure;       // what the format's own structure says, where one is checked
    int read_error = 0;             // the system's code of a failed read; 0 when all was read
};

// The same evidence gathered from bytes read elsewhere (by a repair that
// reads the file anyway): the original bytes, and what the plain repair
// makes of them, each in order.
class StreamAnalyzer {
public:
    // `expected_size`: the file's size where known (-1: not known).
    explicit StreamAnalyzer(std::int64_t expected_size = -1) : structure_(expected_size) {}
    void add_original(const unsigned char* data, std::size_t size);
    void add_repaired(const unsigned char* data, std::size_t size);
    // The evidence and the verdict; drunk_spots and read_error are the caller's.
    Analysis finish();

private:
    LineEndingCounter line_endings_;
    FrameWalker as_is_;
    FrameWalker repaired_;
    StructureChecks structure_;
};

// The analysis of bytes in order, as they are: it makes the repaired bytes
// itself. drunk_spots is set; read_error is the caller's.
class StreamJudge {
public:
    // `capacity`: the bytes judged at a time. Small suits bytes handed over
    // (copied in piece by piece and judged while in the cache; no large
    // allocation for a small file), large suits reads from a file.
    explicit StreamJudge(std::size_t capacity = 32 * 1024, std::int64_t expected_size = -1)
        : analyzer_(expected_size), filter_(capacity)
    {
    }
    // Copies the bytes in and judges them.
    void add(const unsigned char* data, std::size_t size);
    // Reads the next bytes straight into place and judges them.
    ReadResult read_from(ByteSource& input);
    Analysis finish();

private:
    void judge_read_area(std::size_t size);

    StreamAnalyzer analyzer_;
    StreamFilter filter_;
};

// Reads the input to its end once: counts the line endings, walks the frames of
// the bytes as they are and of the bytes the repair filter makes of them.
Analysis analyze_stream(ByteSource& input, const std::function<void(std::uint64_t)>& on_progress = {},
                        std::int64_t expected_size = -1);

}  // namespace kelbrin
