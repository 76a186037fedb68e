#pragma once
// Progressive scans (spectral selection and successive approximation,
// Huffman-coded) decoded far enough to see where the data stops making
// sense, as ScanDecoder does for sequential ones. The coefficients of every
// block are kept from scan to scan: a refinement scan's bits depend on
// which coefficients the scans before it made nonzero.

#include "formats/jpeg/scan_decoder.h"

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace kelbrin::formats::jpeg {

// The quantized coefficients of every block of a frame (in zigzag order),
// as the scans decoded so far made them. Each component's blocks are laid
// out over whole MCUs, as an interleaved scan covers them.
class Coefficients {
public:
    // False (nothing kept) for a frame with more coefficients than
    // `max_coefficients`.
    bool set_up(const Frame& frame, std::size_t max_coefficients);

    struct Plane {
        std::size_t blocks_x = 0;
        std::size_t blocks_y = 0;
        std::vector<std::int16_t> values;  // 64 per block, block rows after one another
        std::int16_t* block(std::size_t x, std::size_t y) { return values.data() + (y * blocks_x + x) * 64; }
        const std::int16_t* block(std::size_t x, std::size_t y) const { return values.data() + (y * blocks_x + x) * 64; }
    };
    Plane& plane(std::size_t component) { return planes_[component]; }
    const Plane& plane(std::size_t component) const { return planes_[component]; }

private:
    std::vector<Plane> planes_;
};

// Where a progressive scan's decoding stands at the start of a unit (an
// MCU of an interleaved scan, a block of a scan of one component).
struct ProgressiveState {
    std::size_t position = 0;  // byte being read
    int bit = 0;               // bits of it already read
    std::array<int, 4> dc{};   // DC predictions of the scan's components
    std::size_t unit = 0;
    std::uint32_t eob_run = 0;  // blocks still to skip (an end-of-bands run)
};

struct ProgressiveRun {
    bool at_end = false;  // every unit decoded, no run left over, padding and a marker where they belong
    bool failed = false;  // the data stopped making sense
    std::size_t units_clean = 0;          // units decoded before that (or before the limit)
    std::size_t failed_at = no_position;  // byte being read when it failed
    std::size_t end = no_position;        // at_end: where the marker after the data starts
    bool rejoined = false;  // a trial fell back into step with the picture (and would go on as it does)
    bool joined = false;    // a trial came to stand where another did (and would go on as it did)
};

// Where a run's coefficients go: nowhere (it tells only whether the data
// makes sense), into the picture's as this scan makes them, or into a
// trial's own few units, apart from the picture's.
enum class Target { none, picture, trial };

class ProgressiveScan {
public:
    // False for scans this decoder does not take: tables missing, values
    // out of range, restart intervals (not decoded here). The scan's bits
    // go into `coefficients` in place: what the scans before it made of a
    // block's band is what is there less this scan's bit (a refinement adds
    // one bit below those of the scans before it; a first scan's band was
    // zero), so a block decoded again reads the same.
    bool set_up(const Frame& frame, const Tables& tables, const ScanHeader& scan, Coefficients& coefficients);

    std::size_t units() const { return units_; }
    // The DC refinement scan: a bit a block, no codes, so nothing in it can
    // stop making sense: its length alone tells whether it lost bytes.
    bool refines_dc() const { return ss_ == 0 && ah_ > 0; }
    // refines_dc: the bytes of data the scan takes (before stuffing).
    std::size_t refinement_bytes() const { return (units_ * blocks_per_unit_ + 7) / 8; }

    // Decodes from `state` (updated) up to unit `limit` or to the end;
    // keeps the state at the start of each unit in `checkpoints` when
    // given, the coefficients where `target` says. Given the picture's own
    // checkpoints, `picture`, a trial stops where it falls back into step
    // with them: from there on it would decode the picture's codes. Given
    // another trial's, `other` (its CR, like this one's, before unit
    // `other_from`), it stops where it stands as the other did.
    ProgressiveRun run(const Bytes& bytes, ProgressiveState& state, std::size_t limit,
                       std::vector<ProgressiveState>* checkpoints, Target target,
                       const std::vector<ProgressiveState>* picture = nullptr,
                       const std::vector<ProgressiveState>* other = nullptr, std::size_t other_from = 0);

    // Sum of the steps across the block edges (left and top) of the blocks
    // of units [from, to), in pixels of the picture as the scans so far
    // make it: the last trial's blocks where it decoded them (from its
    // first unit up to where it stopped), the picture's elsewhere.
    std::uint64_t edge_steps(std::size_t from, std::size_t to, bool with_trial) const;

    // Sets the AC coefficients of the blocks of units `unit` on to zero (as
    // before the first AC scan), in the coefficients it makes.
    void clear_ac_from(std::size_t unit);

    // refines_dc: how far the DC of each block steps from its left and
    // upper neighbours (in sample units, summed over the components), with
    // the refinement bits of `bytes` from `start`.
    std::uint64_t dc_steps(const Bytes& bytes, std::size_t start);

    // The last unit that starts no later than byte `position`, and that
    // has not read part of it.
    static std::size_t unit_at(const std::vector<ProgressiveState>& checkpoints, std::size_t position);

    // Units decoded in all runs so far, and by others on its behalf.
    std::uint64_t work() const { return work_; }
    void charge(std::uint64_t units) { work_ += units; }

private:
    struct Component {
        Coefficients::Plane* plane = nullptr;
        const std::array<std::uint16_t, 64>* quant = nullptr;
        std::size_t first_block = 0;  // of its blocks in a unit, among the unit's
        const HuffmanTable* dc = nullptr;
        const HuffmanTable* ac = nullptr;
        std::uint16_t dc_quant = 1;
        int h = 1;  // blocks per unit across and down
        int v = 1;
    };
    class Reader;
    bool decode_unit(Reader& reader, ProgressiveState& state, Target target);
    // The block as the scans before this one left it: its band less this
    // scan's bit (or zero, for a first scan).
    void as_before(std::int16_t* block) const;
    // Each decodes a block's bits into `block`, which holds the block as the
    // scans before left it (a refinement reads which coefficients are
    // nonzero there, each before it changes it).
    bool decode_block(Reader& reader, ProgressiveState& state, std::size_t component, std::int16_t* block);
    bool dc_first(Reader& reader, ProgressiveState& state, std::size_t component, std::int16_t* block);
    bool ac_first(Reader& reader, ProgressiveState& state, const Component& c, std::int16_t* block);
    bool ac_refine(Reader& reader, ProgressiveState& state, const Component& c, std::int16_t* block);
    // The place in its plane of block `index` (among the component's) of a unit.
    std::pair<std::size_t, std::size_t> block_place(const Component& c, std::size_t unit, std::size_t index) const;
    // The unit, and the block among the unit's, that holds a component's block (x, y).
    std::pair<std::size_t, std::size_t> unit_of(const Component& c, std::size_t x, std::size_t y) const;
    std::int16_t* trial_block(std::size_t unit, std::size_t block);
    // The block's edge pixels, as edge_steps judges them.
    void block_pixels(const Component& c, std::size_t x, std::size_t y, bool with_trial, std::uint8_t* pixels) const;
    static bool in_step(const Bytes& bytes, const ProgressiveState& state, const std::vector<ProgressiveState>& picture);

    std::vector<Component> components_;
    std::size_t units_ = 0;
    std::size_t units_x_ = 0;
    std::size_t blocks_per_unit_ = 1;
    bool interleaved_ = false;
    int ss_ = 0;
    int se_ = 0;
    int ah_ = 0;
    int al_ = 0;
    std::uint64_t work_ = 0;
    // The last trial's coefficients, a unit's blocks after one another,
    // from unit trial_first_ to trial_end_.
    std::vector<std::int16_t> trial_values_;
    std::size_t trial_first_ = 0;
    std::size_t trial_end_ = 0;
};

}  // namespace kelbrin::formats::jpeg
