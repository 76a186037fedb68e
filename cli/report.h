#pragma once
// What the runs print: exit statuses, the per-file lines and their names,
// the guided repair's line, errors.

#include <cstdio>
#include <string>

namespace kelbrin {

namespace guided {
struct GuidedPlan;
}
struct FileOutcome;

// Exit statuses of the program.
inline constexpr int exit_success = 0;  // repaired (with or without the warning)
inline constexpr int exit_failure = 1;  // refused, or an error
inline constexpr int exit_usage = 2;    // wrong usage
// With --check: a file to leave as it is (not damaged, nothing to repair,
// cut short, text), and a file the plain repair would not mend (cooked
// carefully, CRs lost).
inline constexpr int exit_leave_alone = 3;
inline constexpr int exit_needs_guided_repair = 4;
// A damaged file that no repair Kelbrin has makes whole (cooked carefully or
// CRs lost outside MPEG audio, every CR turned into LF, CRs removed, CR NUL
// turned into CR, cut short): nothing is written for it.
inline constexpr int exit_beyond_repair = 5;
// With -g: a file made whole frame by frame, but where some CRs were placed
// by a guess that nothing verified (no music CRC of the encoder confirms
// them). 0 with -g is a file whose every CR was decided or verified.
inline constexpr int exit_guesses_unverified = 6;

// A file's name as a line shows it: as it is when it holds only printable
// characters, else quoted for a POSIX shell as coreutils does
// ('a'$'\n''b'), so that a newline in a name cannot split a line and bytes
// that are not UTF-8 do not reach the terminal raw.
std::string shown_name(const std::string& name);

// A line on standard error; standard output is flushed first, so that the
// two keep their order on a shared terminal.
void report_error(const std::string& line);

// The guided repair's line after the count: what it put back, or why the
// output is the plain repair's. `prefix` names the file in a run of several.
void print_guided_plan(const guided::GuidedPlan& plan, const std::string& prefix, std::FILE* stream = stdout);

// The same line as text.
std::string guided_plan_line(const guided::GuidedPlan& plan, const std::string& prefix);

// "PREFIXdropped the line end ..." when the repair cut one off; else "".
std::string line_end_dropped_line(const FileOutcome& outcome, const std::string& prefix);

// Whether the guided repair left CRs placed by guesses that the encoder's
// music CRC does not confirm.
bool has_unverified_guesses(const guided::GuidedPlan& plan);

// Whether a repaired file's count is too small for its size (and the
// guided repair put nothing back into it): the not-cooked warning is due.
bool warrants_uncooked_warning(const FileOutcome& outcome);

// The not-cooked warning, for a repaired file whose count is too small for
// its size (and into which the guided repair put nothing back).
void print_warning_if_uncooked(const FileOutcome& outcome, std::FILE* stream);

}  // namespace kelbrin
