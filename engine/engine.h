#pragma once

// The engine as a front end sees it: the one header cli/ (or any other front
// end) needs. The engine does no I/O of its own and prints nothing: the
// front end hands it a ByteSource and a ByteSink and reports what it returns.
// Link with the kelbrin_engine target, which needs no platform layer. No
// promise of a stable interface yet: these names change with the engine.

#include "analysis/analyze_stream.h"  // --check: what a stream is, and the verdict
#include "guided/guided_copy.h"       // -g: the guided repair of a stream
#include "guided/guided_repair.h"     //     and what it did (GuidedPlan)
#include "repair/block_sink.h"        // writes in whole blocks
#include "repair/byte_stream.h"       // ByteSource, ByteSink
#include "repair/repair.h"            // the plain repair of a stream
