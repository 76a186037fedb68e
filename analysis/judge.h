#pragma once

#include "analysis/line_endings.h"
#include "analysis/mpeg_frames.h"
#include "analysis/structure.h"

namespace kelbrin {

// The kinds of damage --check tells apart.
enum class Verdict {
    cooked,             // every LF got a CR: the plain repair undoes it
    cooked_carefully,   // LFs after a CR got none: the plain repair removes those CRs too
    cooked_twice,       // cooked, and cooked again: repair twice
    crs_lost,           // CR LF became LF: the CRs are gone
    every_cr_to_lf,     // CR LF became LF and every other CR became LF too
    crs_removed,        // every CR was dropped
    cr_nul_lost,        // CR NUL became CR (the Telnet rule for a bare CR undone)
    cut_short,          // the file stops long before its audio does (or at a byte 0x1A)
    damaged,            // its structure is broken, as it is and once repaired; how is not clear
    line_end_appended,  // whole but for an LF or CR LF a line-based client added at the end
    not_sure,           // no sign of damage, but too little to show a loss of CRs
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
    structure,     // a format's own structure: signature, lengths, checksums
};

// What makes the file whole again, if anything does.
enum class Remedy {
    none_needed,   // leave it as it is
    plain,         // the plain repair
    plain_twice,   // the plain repair, twice
    guided,        // the guided repair (MPEG audio)
    none,          // nothing Kelbrin has: writing a repair would be writing a wrong one
};

enum class Sureness { sure, fairly_sure, likely, unsure };

struct Judgement {
    Verdict verdict = Verdict::nothing_to_repair;
    Basis basis = Basis::line_endings;
    Sureness sureness = Sureness::sure;
    // One in how many files without this damage would show the same
    // evidence; only where the bytes are random-like, 0 otherwise.
    double odds_against_chance = 0;
    Remedy remedy = Remedy::none_needed;
    // How many of what went missing a file like this would hold by chance
    // (CRs, CR LF or CR NUL pairs, bytes 0x1A), where that is the evidence.
    double expected = 0;
    // An LF (1) or CR LF (2) after the last frame or tag, which the plain
    // repair would keep: it is to be dropped.
    int line_end_appended = 0;
};

// Weighs the line endings and the frame walks of the file as it is and as
// the plain repair would make it.
Judgement judge(const LineEndingCounts& counts, const FrameReport& as_is, const FrameReport& repaired,
                const StructureCheck& structure = {});

// The frames an info header declares for the first stream, and those found.
bool cut_short(const FrameReport& as_is, const FrameReport& repaired);

}  // namespace kelbrin
