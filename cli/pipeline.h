#pragma once

#include "options.h"

namespace kelbrin {

// Whether the classic run reads standard input or writes standard output:
// "-" as its INFILE or OUTFILE.
bool is_pipeline(const Options& options);

// kelbrin - OUTFILE, kelbrin INFILE -, kelbrin - -. When standard output
// carries the repaired bytes, the banners, the count and the warning go to
// standard error, and a terminal there is refused before anything is read.
int repair_pipeline(const Options& options);

}  // namespace kelbrin
