#pragma once

namespace kelbrin {

struct Analysis;

// The one place where the verdict on a file becomes what is done with it,
// once it has been read: what -i does in place, and what the plain repair
// does into a new file or standard output.

// In place: only files that the plain repair mends (cooked, cooked twice)
// are changed, and with -g also the MPEG audio that needs the guided repair
// (cooked carefully, CRs lost). A file with no damage is changed only if the
// user insists (force); a damaged file that the plain repair would not make
// whole never gets it, forced or not.
// A line end that a line-based client appended after the last frame or tag
// is cut off: from the repair of a cooked file, or from a copy of one that
// is whole but for it.
struct InPlaceDecision {
    enum class Action { leave_alone, repair_once, repair_twice, repair_guided, copy_without_end };
    Action action = Action::leave_alone;
    int drop_at_end = 0;      // bytes to cut from the end of the repair or copy
    const char* reason = "";  // why it is left alone, as the file's line says it
    int status = 0;           // for a damaged file left alone: the run's exit status it asks for
};
InPlaceDecision decide_in_place(const Analysis& analysis, bool force, bool guided);

// The plain repair into a new file or standard output: kept where the
// verdict says it is right (cooked, cooked twice), where it cannot harm
// (no CR LF pair to take out, text, too little to tell), or where the user
// insists (any_verdict). Otherwise nothing is kept: a file that needs -g, a
// damaged file nothing makes whole, a file not damaged whose CR LF pairs
// belong to it.
struct NewFileDecision {
    enum class Action { keep, repair_twice, copy_without_end, refuse };
    Action action = Action::refuse;
    int drop_at_end = 0;  // bytes a line-based client appended, to cut from the end
    int status = 0;       // with refuse: the exit status
};
NewFileDecision decide_new_file(const Analysis& analysis, bool any_verdict);

}  // namespace kelbrin
