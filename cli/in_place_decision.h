#pragma once

namespace kelbrin {

struct Analysis;

// What an in-place run does with a file, once it has been read.
struct InPlaceDecision {
    enum class Action { leave_alone, repair_once, repair_twice, repair_guided };
    Action action = Action::leave_alone;
    const char* reason = "";  // why it is left alone, as the file's line says it
};

// The one place where the verdict on a file becomes what -i does with it:
// only files that the plain repair mends (cooked, cooked twice) are changed,
// and with -g also the MPEG audio that needs the guided repair (cooked
// carefully, CRs lost). A file with no damage is changed only if the user
// insists (force); a damaged file that the plain repair would not make
// whole never gets it, forced or not.
InPlaceDecision decide_in_place(const Analysis& analysis, bool force, bool guided);

}  // namespace kelbrin
