#pragma once

#include "cli/options.h"
#include "cli/report.h"

#include <string>
#include <vector>

namespace kelbrin {

struct Analysis;
enum class Verdict;
namespace guided {
struct GuidedPlan;
}


struct Judgement;
int exit_status_for(const Judgement& judgement);

// Why a repair of this file is not kept ("kelbrin: FILE: kind: reason;
// ...; nothing written"), or "" when the guided run's output is right to keep.
// `path` as the user gave it: it is shown and quoted here.
std::string refusal_for(const std::string& path, const Analysis& analysis);

// Why the plain repair of this file is not kept: "kelbrin: FILE: kind:
// reason; nothing written: what to do". When it has gone to standard
// output already (read from a pipe), it says that instead, naming
// `repair` ("the plain repair", "the guided repair").
std::string plain_refusal_for(const std::string& path, const Analysis& analysis, bool already_written,
                              bool from_standard_input, const std::string& repair = "the plain repair");

// kelbrin --check FILE...: reports on each file, writes nothing; with -r,
// on every regular file below each directory. A file met in a walk is never
// read through a symbolic link, nor waited on as a FIFO: one put in its
// place since the walk is left out, as the walk leaves them out.
int check_files(const Options& options);

// The report on one file, as printed; with what the guided repair would do
// to it when `guided_preview` is given. Its advice names standard input
// as '-', as a command takes it.
std::string format_report(const std::string& path, const Analysis& analysis,
                          const guided::GuidedPlan* guided_preview = nullptr, bool from_standard_input = false);

}  // namespace kelbrin
