#pragma once

#include "cli/options.h"

namespace kelbrin {

// kelbrin -i FILE...: repairs each file where it is, or with -n says what
// it would do. Prints a line per file and a summary.
int repair_in_place(const Options& options);

}  // namespace kelbrin
