#pragma once

#include "guided/guided_repair.h"
#include "repair/repair.h"

namespace kelbrin {

// The guided repair of input into output: the whole input is read into
// memory (the frames need to be seen around each spot), repaired by the
// plain rule, and written with the CRs the plan puts back. The result's
// drunk_spots are the plain repair's.
RepairResult guided_copy(ByteSource& input, ByteSink& output, const RepairOptions& options,
                         guided::GuidedPlan& plan);

}  // namespace kelbrin
