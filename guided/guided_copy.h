#pragma once

#include "analysis/analyze_stream.h"
#include "guided/guided_repair.h"
#include "repair/repair.h"

#include <string>

namespace kelbrin {

// Bytes of the plain-repaired stream the guided repair plans at a time.
inline constexpr std::size_t GUIDED_STRETCH = 256 * 1024;

// The guided repair of input into output: the input is repaired by the
// plain rule and planned a stretch at a time (the frames need to be seen
// around each spot), and written with the CRs the plan puts back. Memory
// stays near two stretches, plus an ID3v2 tag at the start. The result's
// drunk_spots are the plain repair's; `plan` holds what the guided repair did.
// A file the format layer recognises (PNG, Ogg) is held whole, up to
// formats::max_held_bytes of it, and restored by its format instead: when
// the format makes it whole the output has the CRs back (plan.format
// says restored or whole); otherwise the output is the plain repair's and
// plan.format says what could not be restored (not_restored, too_large,
// not_built_in). plan.format.recognised() is false for any other file.
// An MPEG file whose first frame holds a LAME tag is checked against the
// encoder's CRC of the audio as it is written (plan.music); where that
// differs and `output` can be written over, guessed frames it shows wrong
// are chosen again and written over.
// Given `evidence`, the same reading also feeds it the original and the
// plain-repaired bytes, so that the caller can judge the file before it
// keeps the output.
RepairResult guided_copy(ByteSource& input, ByteSink& output, const RepairOptions& options,
                         guided::GuidedPlan& plan, std::size_t stretch = GUIDED_STRETCH,
                         StreamAnalyzer* evidence = nullptr);

// The line -g prints for a file of the format layer, without its line end.
std::string format_outcome_line(const formats::FormatResult& result);

}  // namespace kelbrin
