#pragma once
// What every format's fuzz target checks: the walker and checker take any
// bytes (as the plain repair's output) without a crash, a read outside the
// buffer or unbounded work, and what they report keeps its promises: CRs
// go before LFs, in order; "whole" and "restored" only with nothing left
// unrestored; a restored file verifies as whole.

#include "formats/common/cr_search.h"
#include "formats/common/format_result.h"
#include "fuzz/pieces.h"

#include <algorithm>
#include <span>
#include <vector>

namespace kelbrin::fuzzing {

template <typename Verify, typename Restore>
void check_format(std::span<const unsigned char> bytes, Verify verify, Restore restore)
{
    using formats::Verdict;
    const formats::FormatResult checked = verify(bytes);
    require(checked.restore_before.empty());
    require(checked.damaged.size() <= formats::max_named && checked.damaged.size() <= checked.short_units);
    if (checked.verdict == Verdict::whole)
        require(checked.short_units == 0);

    const formats::FormatResult result = restore(bytes);
    require(result.recognised() == checked.recognised());
    const auto& spots = result.restore_before;
    require(std::is_sorted(spots.begin(), spots.end()));
    for (const std::size_t at : spots)
        require(at < bytes.size() && bytes[at] == 0x0A);
    if (result.verdict == Verdict::whole)
        require(spots.empty() && result.short_units == 0);
    if (result.verdict == Verdict::restored) {
        require(result.short_units == result.units_restored);
        // What was restored checks out as whole.
        const std::vector<unsigned char> restored = formats::with_crs(bytes, spots);
        require(verify(restored).verdict == Verdict::whole);
    } else {
        require(spots.empty());
    }
}

}  // namespace kelbrin::fuzzing
