#pragma once

#include "options.h"

#include <string>
#include <vector>

namespace kelbrin {

struct Analysis;
enum class Verdict;
namespace guided {
struct GuidedPlan;
}

// Exit statuses of --check beyond success and failure: a file to leave as it
// is (not damaged, nothing to repair, cut short, text), and a file the plain
// repair would not mend (cooked carefully, CRs lost).
inline constexpr int exit_leave_alone = 3;
inline constexpr int exit_needs_guided_repair = 4;
// A damaged file that no repair Kelbrin has makes whole (cooked carefully or
// CRs lost outside MPEG audio, every CR turned into LF, CRs removed, CR NUL
// turned into CR, cut short): nothing is written for it.
inline constexpr int exit_beyond_repair = 5;

struct Judgement;
int exit_status_for(const Judgement& judgement);

// Why a repair of this file is not kept ("kelbrin: FILE: kind: reason;
// ...; nothing written"), or "" when the guided run's output is right to keep.
std::string refusal_for(const std::string& path, const Analysis& analysis);

// kelbrin --check FILE...: reports on each file, writes nothing. A file
// marked as met in a walk is never read through a symbolic link, nor waited
// on as a FIFO: one put in its place since the walk is left out, as the
// walk leaves them out.
int check_files(const Options& options, const std::vector<bool>& met_in_walk = {});

// The report on one file, as printed; with what the guided repair would do
// to it when `guided_preview` is given.
std::string format_report(const std::string& path, const Analysis& analysis,
                          const guided::GuidedPlan* guided_preview = nullptr);

}  // namespace kelbrin
