#pragma once

#include "line_endings.h"
#include "mpeg_frames.h"

namespace kelbrin {

// The kinds of damage --check tells apart.
enum class Verdict {
    cooked,             // every LF got a CR: the plain repair undoes it
    cooked_carefully,   // LFs after a CR got none: the plain repair removes those CRs too
    cooked_twice,       // cooked, and cooked again: repair twice
    crs_lost,           // CR LF became LF: the CRs are gone
    cut_short,          // the file stops long before its audio does
    not_damaged,        // no sign of damage
    nothing_to_repair,  // no LF at all
    text_crlf,          // text with CR LF line endings, as text may have
};

// What decided the verdict.
enum class Basis {
    frame_chain,   // where the MPEG frames start, as the file is and once repaired
    info_header,   // the frame count an info header declares, or a tag's size
    line_endings,  // how the LFs and CRs stand, and how often CR CR LF occurs
    text,          // the bytes are text
};

enum class Sureness { sure, fairly_sure, likely, unsure };

struct Judgement {
    Verdict verdict = Verdict::nothing_to_repair;
    Basis basis = Basis::line_endings;
    Sureness sureness = Sureness::sure;
    // One in how many files without this damage would show the same
    // evidence; only where the bytes are random-like, 0 otherwise.
    double odds_against_chance = 0;
};

// Weighs the line endings and the frame walks of the file as it is and as
// the plain repair would make it.
Judgement judge(const LineEndingCounts& counts, const FrameReport& as_is, const FrameReport& repaired);

// The frames an info header declares for the first stream, and those found.
bool cut_short(const FrameReport& as_is, const FrameReport& repaired);

}  // namespace kelbrin
