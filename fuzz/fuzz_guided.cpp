// The guided repair on any bytes, taken as the plain repair's output: no
// crash, no read outside the buffer; the CRs it plans go before LFs, once
// each; where no frame comes up short it plans nothing, so its output is
// the plain repair's.
#include "guided/frame_chain.h"
#include "guided/guided_repair.h"
#include "repair/drop_pairs.h"
#include "repair/line_bytes.h"

#include "pieces.h"

#include <algorithm>
#include <vector>

using kelbrin::fuzzing::require;
using Bytes = std::vector<unsigned char>;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    Bytes bytes(data, data + size);
    bytes.resize(kelbrin::drop_pairs(bytes.data(), bytes.size()));

    const kelbrin::guided::GuidedPlan plan = kelbrin::guided::plan_guided_repair(bytes);
    const auto& spots = plan.restore_before;
    require(std::is_sorted(spots.begin(), spots.end()));
    require(std::adjacent_find(spots.begin(), spots.end()) == spots.end());
    for (const std::size_t at : spots)
        require(at < bytes.size() && bytes[at] == kelbrin::LF);
    require(spots.size() == plan.spots_decided + plan.spots_guessed);

    const kelbrin::guided::FrameChain chain = kelbrin::guided::walk_chain(bytes);
    const bool any_short = chain.tag_short_by > 0 ||
                           std::any_of(chain.frames.begin(), chain.frames.end(),
                                       [](const kelbrin::guided::ChainFrame& frame) { return frame.short_by > 0; });
    if (!any_short)
        require(spots.empty() && plan.frames_made_whole == 0);

    const Bytes output = kelbrin::guided::apply_plan(bytes, plan);
    require(output.size() == bytes.size() + spots.size());
    if (spots.empty())
        require(output == bytes);
    return 0;
}
