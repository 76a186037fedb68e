#include "in_place_decision.h"

#include "../analysis/analyze_stream.h"

namespace kelbrin {

InPlaceDecision decide_in_place(const Analysis& analysis, bool force)
{
    using Action = InPlaceDecision::Action;
    switch (analysis.judgement.verdict) {
    case Verdict::cooked: return {Action::repair_once};
    case Verdict::cooked_twice: return {Action::repair_twice};
    case Verdict::not_cooked: return force ? InPlaceDecision{Action::repair_once} : InPlaceDecision{Action::leave_alone, "not cooked"};
    case Verdict::nothing_to_repair:
        return force ? InPlaceDecision{Action::repair_once} : InPlaceDecision{Action::leave_alone, "nothing to repair"};
    }
    return {Action::leave_alone, "not cooked"};
}

}  // namespace kelbrin
