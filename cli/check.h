#pragma once

#include "options.h"

#include <string>

namespace kelbrin {

struct Analysis;

// Exit status of --check when a file does not look cooked.
inline constexpr int exit_not_cooked = 3;

// kelbrin --check FILE...: reports on each file, writes nothing.
int check_files(const Options& options);

// The report on one file, as printed.
std::string format_report(const std::string& path, const Analysis& analysis);

}  // namespace kelbrin
