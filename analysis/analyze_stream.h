#pragma once

#include "judge.h"
#include "line_endings.h"
#include "mpeg_frames.h"
#include "structure.h"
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

// The analysis of bytes handed to it in order, as they are: it makes the
// repaired bytes itself. drunk_spots is set; read_error is the caller's.
class StreamJudge {
public:
    void add(const unsigned char* data, std::size_t size);
    Analysis finish();

private:
    StreamAnalyzer analyzer_;
    // Small: the bytes are copied in piece by piece and judged while they
    // are still in the cache, and a small file costs no large allocation.
    StreamFilter filter_{32 * 1024};
};

// Reads the input to its end once: counts the line endings, walks the frames of
// the bytes as they are and of the bytes the repair filter makes of them.
Analysis analyze_stream(ByteSource& input, const std::function<void(std::uint64_t)>& on_progress = {});

}  // namespace kelbrin
