#pragma once

#include "options.h"

#include <string>

namespace kelbrin {

// Why the options cannot go together with -i, -n, -p, --backup or -r;
// empty when they can.
std::string in_place_usage_error(const Options& options);

// kelbrin -i FILE...: repairs each file where it is, or with -n says what
// it would do. Prints a line per file and a summary.
int repair_in_place(const Options& options);

}  // namespace kelbrin
