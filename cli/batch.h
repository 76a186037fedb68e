#pragma once

#include "cli/options.h"

namespace kelbrin {

// kelbrin [options] -t DIR FILE...: each file repaired into DIR under its
// own name (with -r, a walked tree mirrored there); a failure does not stop
// the rest. Prints a line per file and a summary.
int repair_batch(const Options& options);

}  // namespace kelbrin
