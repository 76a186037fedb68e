#pragma once
// The guided repair: where a file cooked carefully (or one that lost its
// CRs) comes out of the plain repair with MPEG audio frames too short, the
// frame lengths say which frames lost CRs and the bitstream says, where it
// can, before which of their LFs each one goes back.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kelbrin::guided {

struct GuidedPlan {
    bool mpeg = false;                        // MPEG audio frames were found
    std::vector<std::size_t> restore_before;  // positions, in the plain-repaired bytes, of the LFs that get a CR back
    std::uint64_t frames_made_whole = 0;      // frames (and a tag) that came up short
    std::uint64_t spots_decided = 0;          // CRs placed by the frame's structure: one choice left
    std::uint64_t spots_guessed = 0;          // CRs placed where more than one choice remained
};

// Plans the CRs to put back into `repaired`, the output of the plain repair.
// Plans nothing where no frame comes up short.
GuidedPlan plan_guided_repair(std::span<const unsigned char> repaired);

// The bytes with the planned CRs put back.
std::vector<unsigned char> apply_plan(std::span<const unsigned char> repaired, const GuidedPlan& plan);

}  // namespace kelbrin::guided
