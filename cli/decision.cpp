/*
 * Turns the analysis of a file into an action, without touching the file: Job in cli/file_job.cpp
 * reads, asks here, then truncates, reads again, commits or refuses. Both deciders work from the
 * judgement's verdict, remedy and count of appended bytes, one for in-place runs and one for new
 * output. In place, a file left alone carries its reason text from here; a refused new output
 * carries just an exit status, and the caller words the message.
 */
#include "cli/decision.h"

#include "analysis/analyze_stream.h"
#include "cli/report.h"

namespace kelbrin {

namespace {

// Why a damaged file that nothing repairs is left alone.
const char* beyond_repair_reason(Verdict verdict)
{
    switch (verdict) {
    case Verdict::cooked_carefully: return "cooked carefully: no repair makes it whole";
    case Verdict::crs_lost: return "CRs lost: no repair makes it whole";
    case Verdict::every_cr_to_lf: return "every CR turned into LF: no repair makes it whole";
    case Verdict::crs_removed: return "CRs removed: no repair makes it whole";
    case Verdict::cr_nul_lost: return "CR NUL turned into CR: no repair makes it whole";
    case Verdict::cut_short: return "cut short: the rest of it is gone";
    case Verdict::cooked:
    case Verdict::line_end_appended: return "a line end appended: drop it (see --check)";
    default: return "damaged: no repair makes it whole";
    }
}

// Why a file that needs nothing is left alone.
const char* undamaged_reason(Verdict verdict)
{
    switch (verdict) {
    case Verdict::nothing_to_repair: return "nothing to repair";
    case Verdict::text_crlf: return "text with CR LF line endings";
    case Verdict::not_sure: return "not sure: no sign of damage";
    default: return "not cooked";
    }
}

}  // namespace

InPlaceDecision decide_in_place(const Analysis& analysis, bool force, bool guided)
{
    using Action = InPlaceDecision::Action;
    const Verdict verdict = analysis.judgement.verdict;
    const Judgement& judgement = analysis.judgement;
    // Tested before the remedy, since Remedy::none below would leave these files alone. For a
    // cooked file the count applies to the repaired bytes: 1000 read, 10 CRs taken out and 1 to
    // drop leave 989. For a copy it applies to the input: 1000 less 2 leaves 998.
    if (judgement.line_end_appended > 0) {
        if (verdict == Verdict::cooked)
            return {Action::repair_once, judgement.line_end_appended};
        if (verdict == Verdict::line_end_appended)
            return {Action::copy_without_end, judgement.line_end_appended};
    }
    switch (judgement.remedy) {
    case Remedy::plain: return {Action::repair_once};
    case Remedy::plain_twice: return {Action::repair_twice};
    case Remedy::guided:
        // The plain repair would be wrong here, forced or not.
        if (guided)
            return {Action::repair_guided};
        return {Action::leave_alone, 0,
                verdict == Verdict::crs_lost  ? "CRs lost: use -g"
                : verdict == Verdict::damaged ? "damaged: -g may restore it"
                                              : "cooked carefully: use -g",
                exit_needs_guided_repair};
    case Remedy::none: return {Action::leave_alone, 0, beyond_repair_reason(verdict), exit_beyond_repair};
    // The one remedy where force changes the result. Left alone, such a file keeps status 0, so it
    // asks for no failing exit.
    case Remedy::none_needed:
        return force ? InPlaceDecision{Action::repair_once}
                     : InPlaceDecision{Action::leave_alone, 0, undamaged_reason(verdict)};
    }
    return {Action::leave_alone, 0, "not cooked"};
}

NewFileDecision decide_new_file(const Analysis& analysis, bool any_verdict)
{
    using Action = NewFileDecision::Action;
    const Judgement& judgement = analysis.judgement;
    // Outranks every case below: a file cooked twice is then repaired once, and an appended line
    // end stays in.
    if (any_verdict)
        return {Action::keep};
    switch (judgement.remedy) {
    case Remedy::plain: return {Action::keep};
    case Remedy::plain_twice: return {Action::repair_twice};
    // No guided flag is needed here, because Job::stream_once comes this way only without -g.
    case Remedy::guided: return {Action::refuse, 0, exit_needs_guided_repair};
    case Remedy::none:
        // A line end added after the last frame or tag: the repair of a
        // cooked file without it, or a copy without it.
        if (judgement.verdict == Verdict::cooked && judgement.line_end_appended > 0)
            return {Action::keep, judgement.line_end_appended};
        if (judgement.verdict == Verdict::line_end_appended)
            return {Action::copy_without_end, judgement.line_end_appended};
        return {Action::refuse, 0, exit_beyond_repair};
    // Text with CR LF endings is kept even when the repair took out 40 CRs; a not_damaged file is
    // refused from the first one, and kept at 0, where the repair took nothing out.
    case Remedy::none_needed:
        // Its CR LF pairs belong to it: taking them out would damage it.
        if (judgement.verdict == Verdict::not_damaged && analysis.drunk_spots > 0)
            return {Action::refuse, 0, exit_leave_alone};
        return {Action::keep};
    }
    return {Action::refuse, 0, exit_beyond_repair};
}

}  // namespace kelbrin
