#pragma once

#include <cstddef>
#include <cstdint>

namespace kelbrin {

// Line-ending evidence of a byte stream, gathered a block at a time.
struct LineEndingCounts {
    std::uint64_t lfs = 0;
    std::uint64_t crs = 0;
    std::uint64_t crlf_pairs = 0;      // LFs that follow a CR
    std::uint64_t lfs_after_cr_cr = 0; // LFs that follow CR CR

    std::uint64_t bare_lfs() const { return lfs - crlf_pairs; }
    std::uint64_t lone_crs() const { return crs - crlf_pairs; }
};

class LineEndingCounter {
public:
    void add(const unsigned char* data, std::size_t size);
    const LineEndingCounts& counts() const { return counts_; }

private:
    LineEndingCounts counts_;
    unsigned char before_last_ = 0;  // the two bytes before the next block
    unsigned char last_ = 0;
};

enum class Verdict {
    cooked,             // has LFs, and every one follows a CR
    cooked_twice,       // every LF follows CR CR: repair twice
    not_cooked,         // there are bare LFs
    nothing_to_repair,  // no LF at all
};

// How sure a verdict is: the chance that a file which was never cooked, of
// random-like bytes (each LF follows a CR with probability 1/256), shows the
// same evidence, as "one in `odds`"; 0 when it cannot happen at all.
struct Judgement {
    Verdict verdict;
    double odds_against_chance;
};

Judgement judge(const LineEndingCounts& counts);

}  // namespace kelbrin
