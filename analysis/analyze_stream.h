#pragma once

#include "judge.h"
#include "line_endings.h"
#include "mpeg_frames.h"
#include "repair/byte_stream.h"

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
    int read_error = 0;             // the system's code of a failed read; 0 when all was read
};

// Reads the input to its end once: counts the line endings, walks the frames of
// the bytes as they are and of the bytes the repair filter makes of them.
Analysis analyze_stream(ByteSource& input, const std::function<void(std::uint64_t)>& on_progress = {});

}  // namespace kelbrin
