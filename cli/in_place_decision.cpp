/*
 * Turns a verdict and the two user flags into one action, without touching the file. Where both
 * flags could apply, guided is tested before force, so a file cooked carefully gets the guided
 * repair even when forced.
 */
#include "in_place_decision.h"

#include "../analysis/analyze_stream.h"

namespace kelbrin {

InPlaceDecision decide_in_place(const Analysis& analysis, bool force, bool guided)
{
    using Action = InPlaceDecision::Action;
    // Force swaps the reason for a single plain repair, never a double or guided one.
    auto unless_forced = [force](const char* reason) {
        return force ? InPlaceDecision{Action::repair_once} : InPlaceDecision{Action::leave_alone, reason};
    };
    switch (analysis.judgement.verdict) {
    case Verdict::cooked: return {Action::repair_once};
    case Verdict::cooked_twice: return {Action::repair_twice};
    case Verdict::cooked_carefully:
        return guided ? InPlaceDecision{Action::repair_guided} : unless_forced("cooked carefully: use -g");
    case Verdict::crs_lost: return guided ? InPlaceDecision{Action::repair_guided} : unless_forced("CRs lost: use -g");
    case Verdict::cut_short: return unless_forced("cut short: the rest of it is gone");
    case Verdict::not_damaged: return unless_forced("not cooked");
    case Verdict::nothing_to_repair: return unless_forced("nothing to repair");
    case Verdict::text_crlf: return unless_forced("text with CR LF line endings");
    }
    // A verdict without a case above ends here, and force does not change that.
    return {Action::leave_alone, "not cooked"};
}

}  // namespace kelbrin
