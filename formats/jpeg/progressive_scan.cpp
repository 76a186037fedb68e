// Progressive decoding after ITU-T T.81 G.1.2 (the four kinds of scan),
// with the checks a decoder can make of each code, run and value.
#include "formats/jpeg/progressive_scan.h"

#include <algorithm>
#include <cstdlib>

namespace kelbrin::formats::jpeg {

namespace {

// Rounds up, so a part-filled MCU at the right or bottom counts as a whole one: 17 pixels over
// MCUs of 16 give (17 + 15) / 16 = 2. `b` must not be 0.
std::size_t divide_up(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

// An AC value takes at most 10 bits; a DC difference at most 11.
constexpr int max_ac_size = 10;
constexpr int max_dc_size = 11;

}  // namespace

bool Coefficients::set_up(const Frame& frame, std::size_t max_coefficients)
{
    // Cleared before the checks, so a refused frame leaves no planes. A ProgressiveScan set up
    // earlier holds pointers into the old planes and must be set up again before it is used.
    planes_.clear();
    if (!frame.defined || frame.width <= 0 || frame.height <= 0)
        return false;
    const std::size_t mcus_x = divide_up(static_cast<std::size_t>(frame.width), 8 * static_cast<std::size_t>(frame.hmax));
    const std::size_t mcus_y = divide_up(static_cast<std::size_t>(frame.height), 8 * static_cast<std::size_t>(frame.vmax));
    // The size is summed over all components before anything is allocated, so a frame that is too
    // big costs no memory. A 17x17 frame with factors 2x2, 1x1, 1x1 has 2x2 MCUs: 16 + 4 + 4
    // blocks, 1536 coefficients.
    std::size_t total = 0;
    for (const FrameComponent& f : frame.components)
        total += mcus_x * static_cast<std::size_t>(f.h) * mcus_y * static_cast<std::size_t>(f.v) * 64;
    if (total > max_coefficients)
        return false;
    for (const FrameComponent& f : frame.components) {
        Plane plane;
        plane.blocks_x = mcus_x * static_cast<std::size_t>(f.h);
        plane.blocks_y = mcus_y * static_cast<std::size_t>(f.v);
        // Zero is the state before any scan: ac_refine takes a zero as "not yet made nonzero", and
        // the steps across edges are measured over whole blocks, whichever bands have been read.
        plane.values.assign(plane.blocks_x * plane.blocks_y * 64, 0);
        planes_.push_back(std::move(plane));
    }
    return true;
}

// Reads the data bits of a scan through a lookahead; a marker where data
// belongs, or the end of the bytes, breaks it (and reads as zeros).
class ProgressiveScan::Reader {
public:
    // Works on the caller's `state` itself: each take moves its position and bit along with the
    // lookahead. Both references must outlive the Reader, and nobody else may move the state while
    // it reads.
    Reader(const Bytes& bytes, ProgressiveState& state)
        : bytes_(bytes), state_(state), ahead_(look_ahead(bytes, state.position, state.bit)) {}

    // Stays true once set, so a caller may make several reads and ask once after them; the reads
    // that failed gave 0 in the meantime.
    bool broken() const { return broken_; }

    // A short AC code and its value bits, as symbol() then bits() would
    // read them, where both lie within the bits held: the table's entry,
    // its bits not yet taken (take them with skip); length 0 where not.
    HuffmanTable::FastCoefficient peek_coefficient(const HuffmanTable& table)
    {
        refill(lookahead_refill);
        // The bits held are left-aligned in a 64-bit word, so shifting by 64 - fast_code_bits
        // leaves the next fast_code_bits of them as the index.
        const HuffmanTable::FastCoefficient entry =
            table.fast_ac[static_cast<std::size_t>(ahead_.bits >> (64 - fast_code_bits))];
        // Near the end of the data the index may include bits that are not really there, so an
        // entry longer than the bits held is turned down. Nothing has been taken yet, and the
        // caller can go the slow way from the same place.
        return entry.length != 0 && entry.length <= ahead_.count ? entry : HuffmanTable::FastCoefficient{};
    }
    void skip(int count) { take(ahead_, state_.position, state_.bit, count); }

    int symbol(const HuffmanTable& table)
    {
        refill(lookahead_refill);
        const std::uint16_t entry = table.fast[static_cast<std::size_t>(ahead_.bits >> (64 - fast_code_bits))];
        // An entry packs the code's length in the high byte and its symbol in the low one: 0x0305
        // is symbol 5 by a code of 3 bits. Length 0 sends the code to the loop below.
        int length = entry >> 8;
        if (length != 0 && length <= ahead_.count) {
            take(ahead_, state_.position, state_.bit, length);
            return entry & 0xFF;
        }
        // A longer code, bit by bit over those held (at least 16 unless a
        // marker or the end comes first).
        int code = 0;
        for (length = 1; length <= 16 && length <= ahead_.count; ++length) {
            code = code << 1 | static_cast<int>(ahead_.bits >> (64 - length) & 1);
            const auto l = static_cast<std::size_t>(length);
            // Codes of one length are consecutive numbers, so the first length at which the prefix
            // is no greater than max_code is the code's own. Its symbol is found by distance: with
            // first_index 2 and first_code 4, code 5 is values[2 + 5 - 4], the fourth value.
            if (code <= table.max_code[l]) {
                take(ahead_, state_.position, state_.bit, length);
                return table.values[static_cast<std::size_t>(table.first_index[l] + code - table.first_code[l])];
            }
        }
        broken_ = true;  // no such code, or the data ends inside it
        return 0;
    }

    int bits(int count)
    {
        // Asking for no bits is normal (an end-of-bands run of size 0), and without this return
        // the shift below would be by 64, which is undefined.
        if (count == 0)
            return 0;
        refill(count);
        // On a shortfall nothing is taken, so the position still names the byte where the data
        // gave out; run reports it as failed_at.
        if (ahead_.count < count) {
            broken_ = true;
            return 0;
        }
        const auto value = static_cast<int>(ahead_.bits >> (64 - count));
        take(ahead_, state_.position, state_.bit, count);
        return value;
    }

private:
    // Reads the lookahead afresh from the state's position and bit, which take keeps exact, so
    // bits still held are simply read again. It may hold fewer than `wanted` afterwards, so
    // callers compare with the count.
    void refill(int wanted)
    {
        if (ahead_.count < wanted)
            ahead_ = look_ahead(bytes_, state_.position, state_.bit);
    }

    const Bytes& bytes_;
    ProgressiveState& state_;
    Lookahead ahead_;
    bool broken_ = false;
};

// Keeps pointers into `tables` and `coefficients`, which must stay in place while the scan is
// used. After false the components may be half filled and the scan is not to be run. work_ is not
// reset, so the count carries on over scans set up in the same object.
bool ProgressiveScan::set_up(const Frame& frame, const Tables& tables, const ScanHeader& scan, Coefficients& coefficients)
{
    components_.clear();
    ss_ = scan.ss;
    se_ = scan.se;
    ah_ = scan.ah;
    al_ = scan.al;
    const bool dc_scan = ss_ == 0;
    // The shapes a scan may have: a DC scan covers coefficient 0 alone, an AC scan a band up to 63
    // of a single component, and a refinement goes down by exactly one bit (ah 2 needs al 1).
    if (!frame.defined || !frame.progressive || !frame.huffman || frame.precision != 8 || scan.components.empty() ||
        tables.restart_interval != 0 || (dc_scan && se_ != 0) || (!dc_scan && (se_ < ss_ || se_ > 63)) ||
        (!dc_scan && scan.components.size() != 1) || (ah_ != 0 && al_ != ah_ - 1) || al_ > 13)
        return false;
    interleaved_ = scan.components.size() > 1;
    blocks_per_unit_ = 0;
    for (const ScanComponent& s : scan.components) {
        const auto index = static_cast<std::size_t>(s.frame_index);
        const FrameComponent& f = frame.components[index];
        Component component;
        component.plane = &coefficients.plane(index);
        component.dc = &tables.dc[static_cast<std::size_t>(s.dc_table)];
        component.ac = &tables.ac[static_cast<std::size_t>(s.ac_table)];
        // A DC refinement reads plain bits, so it needs no table. AC scans read codes in the first
        // pass and in refinements alike.
        if ((dc_scan && ah_ == 0 && !component.dc->defined) || (!dc_scan && !component.ac->defined))
            return false;
        if (!tables.quant_defined[static_cast<std::size_t>(f.quant)])
            return false;
        component.quant = &tables.quant[static_cast<std::size_t>(f.quant)];
        // A step of 0 would let every value through the range check in dc_first and give the
        // component no weight in dc_steps, so it counts as 1.
        component.dc_quant = std::max<std::uint16_t>((*component.quant)[0], 1);
        // Alone in its scan, a component is coded one block to a unit whatever its sampling
        // factors. Interleaved with factors 2x2, 1x1, 1x1, a unit has 6 blocks, and first_block is
        // 0, 4 and 5.
        component.h = interleaved_ ? f.h : 1;
        component.v = interleaved_ ? f.v : 1;
        component.first_block = blocks_per_unit_;
        blocks_per_unit_ += static_cast<std::size_t>(component.h * component.v);
        components_.push_back(component);
    }
    const UnitGrid grid = scan_units(frame, scan);
    units_x_ = grid.across;
    units_ = grid.across * grid.down;
    trial_first_ = trial_end_ = 0;
    // At least one unit also means units_x_ is not 0, which block_place and unit_of divide by.
    return units_ > 0;
}

// Units run along rows of units_x_, and a component's blocks within a unit along rows of h. With
// units_x_ 10 and 2x2 blocks, unit 13 index 3 lies at x = 3 * 2 + 1 = 7, y = 1 * 2 + 1 = 3.
std::pair<std::size_t, std::size_t> ProgressiveScan::block_place(const Component& c, std::size_t unit,
                                                                 std::size_t index) const
{
    const auto h = static_cast<std::size_t>(c.h);
    const auto v = static_cast<std::size_t>(c.v);
    return {unit % units_x_ * h + index % h, unit / units_x_ * v + index / h};
}

// The inverse of block_place: with the same 10 units across and 2x2 blocks, (7, 3) is unit 1 * 10
// + 3 = 13, block first_block + 3. The place must lie within the scan's grid; edge_steps asks only
// for a unit's own blocks and those left of or above them.
std::pair<std::size_t, std::size_t> ProgressiveScan::unit_of(const Component& c, std::size_t x, std::size_t y) const
{
    const auto h = static_cast<std::size_t>(c.h);
    const auto v = static_cast<std::size_t>(c.v);
    return {y / v * units_x_ + x / h, c.first_block + y % v * h + x % h};
}

// `unit` must not be before trial_first_, or the subtraction wraps. The buffer only grows, so
// values of an earlier trial may lie past trial_end_, and a pointer returned holds only until the
// next call, which may move the buffer.
std::int16_t* ProgressiveScan::trial_block(std::size_t unit, std::size_t block)
{
    const std::size_t at = ((unit - trial_first_) * blocks_per_unit_ + block) * 64;
    if (trial_values_.size() < at + 64)
        trial_values_.resize(at + 64);
    return trial_values_.data() + at;
}

bool ProgressiveScan::dc_first(Reader& reader, ProgressiveState& state, std::size_t component, std::int16_t* block)
{
    const Component& c = components_[component];
    const int size = reader.symbol(*c.dc);
    if (reader.broken() || size > max_dc_size)
        return false;
    const int diff = size ? extend(reader.bits(size), size) : 0;
    // The prediction is kept per component of the scan, before scaling by al_, and is changed even
    // when the checks below refuse the block; a failed state is therefore not one to go on from.
    int& dc = state.dc[component];
    dc += diff;
    // The block's mean must be a sample value (0..255 once shifted by 128),
    // whatever the refinement scans add to it.
    const long low = static_cast<long>(dc) * (1L << al_);
    const long high = low + (1L << al_) - 1;
    // A block's mean is DC * quant / 8 + 128, so 0..255 means a product of -1024..1016, with one
    // quantizer step allowed for rounding. `low` and `high` are the value with all later bits 0 or
    // 1, and only a range wholly outside is refused: with al_ 1 and dc_quant 16, dc 33 gives low
    // 66, and 1056 > 1032 fails, while dc 32 gives 1024 and passes.
    if (high * c.dc_quant < -1024 - c.dc_quant || low * c.dc_quant > 1016 + c.dc_quant)
        return false;
    block[0] = static_cast<std::int16_t>(low);
    return !reader.broken();
}

bool ProgressiveScan::ac_first(Reader& reader, ProgressiveState& state, const Component& c, std::int16_t* block)
{
    // Inside an end-of-bands run a first scan has no bits at all for the block; its band is
    // already zero from as_before.
    if (state.eob_run > 0) {
        --state.eob_run;
        return true;
    }
    for (int k = ss_; k <= se_;) {
        const HuffmanTable::FastCoefficient fast = reader.peek_coefficient(*c.ac);
        // A run that would leave the band is not taken here. The same code is then read again
        // below, where k > se_ refuses it.
        if (fast.length != 0 && k + fast.run <= se_) {
            reader.skip(fast.length);
            k += fast.run;
            block[k] = static_cast<std::int16_t>(fast.value * (1 << al_));
            ++k;
            continue;
        }
        const int symbol = reader.symbol(*c.ac);
        if (reader.broken())
            return false;
        const int run = symbol >> 4;
        const int size = symbol & 15;
        if (size == 0) {
            if (run == 15) {  // sixteen zeros, and a value after them
                // A value must follow the sixteen zeros inside the band: with se_ 63, k 47 goes to
                // 63 and may go on, k 48 goes to 64 and fails.
                k += 16;
                if (k > se_)
                    return false;
                continue;
            }
            // This block ends the band, and so do the next (2^run + bits - 1).
            const std::uint32_t blocks = (1u << run) + static_cast<std::uint32_t>(reader.bits(run));
            // A run may not reach past the scan's last unit, which catches many garbage codes
            // early. With run 3 and bits 5 it is 8 + 5 = 13 blocks, so at least 12 units must
            // follow this one.
            if (reader.broken() || blocks - 1 > units_ - 1 - state.unit)
                return false;
            state.eob_run = blocks - 1;
            return true;
        }
        k += run;
        if (k > se_ || size > max_ac_size)
            return false;
        const int value = extend(reader.bits(size), size);
        block[k] = static_cast<std::int16_t>(value * (1 << al_));
        ++k;
    }
    // Catches a last value whose bits ran out: they read as 0, and the loop would otherwise end as
    // if all were well.
    return !reader.broken();
}

// As libjpeg's decode_mcu_AC_refine reads it: a new coefficient of +-1
// after `run` zeros still zero, and a correction bit for each coefficient
// passed that an earlier scan made nonzero.
bool ProgressiveScan::ac_refine(Reader& reader, ProgressiveState& state, const Component& c, std::int16_t* block)
{
    const int one = 1 << al_;
    // Called only for coefficients already nonzero. The correction bit is read first, whatever the
    // value, since the stream holds one for each; a 1 moves the value away from zero by `one`:
    // with al_ 1, 4 becomes 6 and -4 becomes -6.
    const auto correct = [&](int k) {
        const int coefficient = block[k];
        if (reader.bits(1) && (coefficient & one) == 0)
            block[k] = static_cast<std::int16_t>(coefficient + (coefficient >= 0 ? one : -one));
    };
    int k = ss_;
    if (state.eob_run == 0) {
        for (; k <= se_; ++k) {
            int run = 0;
            int value = 0;
            // A new coefficient and its sign at once where they are short
            // (a value of 1 or -1 is one of size 1).
            const HuffmanTable::FastCoefficient fast = reader.peek_coefficient(*c.ac);
            // Other entries go the slow way: sixteen zeros and end-of-bands runs are sorted out
            // there, and a size above 1, which a refinement cannot have, is refused.
            if (fast.length != 0 && (fast.value == 1 || fast.value == -1)) {
                reader.skip(fast.length);
                run = fast.run;
                value = fast.value * one;
            } else {
                const int symbol = reader.symbol(*c.ac);
                if (reader.broken())
                    return false;
                run = symbol >> 4;
                const int size = symbol & 15;
                if (size != 0) {
                    if (size != 1)
                        return false;
                    // The sign comes right after the code, before the correction bits of the
                    // coefficients passed over, so it must be read before the loop below.
                    value = reader.bits(1) ? one : -one;
                } else if (run != 15) {
                    const std::uint32_t blocks = (1u << run) + static_cast<std::uint32_t>(reader.bits(run));
                    if (reader.broken() || blocks - 1 > units_ - 1 - state.unit)
                        return false;
                    // Counts this block too, unlike ac_first: the part after the loop still has to
                    // correct the rest of this block, and then takes it off the run.
                    state.eob_run = blocks;
                    break;
                }
            }
            // Past the nonzero coefficients and `run` zeros, to the zero the new value takes.
            for (; k <= se_; ++k) {
                // Only zeros count towards `run`: run 2 passes two and stops on the third. For
                // sixteen zeros (run 15, value 0) it stops on the sixteenth, nothing is written,
                // and the outer ++k steps past it.
                if (block[k] != 0)
                    correct(k);
                else if (--run < 0)
                    break;
            }
            if (value != 0) {
                if (k > se_)
                    return false;  // no zero left for it
                block[k] = static_cast<std::int16_t>(value);
            }
        }
    }
    // Reached both by a block that began inside a run (k still at ss_) and by one whose run starts
    // here (k where the codes ended). Neither gets new coefficients, but correction bits remain
    // for the nonzero ones, so the block cannot be skipped as in ac_first.
    if (state.eob_run > 0) {
        for (; k <= se_; ++k)
            if (block[k] != 0)
                correct(k);
        --state.eob_run;
    }
    return !reader.broken();
}

// Undoes this scan's own part, so that decoding a block again, in a trial or after a restored CR,
// starts from the same values however often it was decoded before.
void ProgressiveScan::as_before(std::int16_t* block) const
{
    const int one = 1 << al_;
    if (ah_ == 0) {
        std::fill(block + ss_, block + se_ + 1, std::int16_t{0});
    } else if (ss_ == 0) {
        // DC is treated in two's complement, not by magnitude: with al_ 0, -5 goes back to -6, and
        // the bit ORed in gives -5 again.
        block[0] = static_cast<std::int16_t>(block[0] & ~one);  // as libjpeg ORs it in
    } else {
        // With al_ 1, -6 goes back to -4, and a coefficient this scan itself made, 2 or -2, goes
        // back to 0, so that ac_refine again counts it among the zeros.
        for (int k = ss_; k <= se_; ++k)  // a magnitude's bit, the sign kept
            block[k] = static_cast<std::int16_t>(block[k] >= 0 ? block[k] & ~one : -(-block[k] & ~one));
    }
}

bool ProgressiveScan::decode_block(Reader& reader, ProgressiveState& state, std::size_t component, std::int16_t* block)
{
    if (ss_ == 0) {
        if (ah_ == 0)
            return dc_first(reader, state, component, block);
        if (reader.bits(1))
            block[0] = static_cast<std::int16_t>(block[0] | (1 << al_));
        return !reader.broken();
    }
    return ah_ == 0 ? ac_first(reader, state, components_[component], block) : ac_refine(reader, state, components_[component], block);
}

bool ProgressiveScan::decode_unit(Reader& reader, ProgressiveState& state, Target target)
{
    // Each block is decoded in a copy, so the plane keeps its values where the block fails or the
    // run is only a trial. Blocks of the same unit finished before the failure are already stored.
    std::array<std::int16_t, 64> work;
    for (std::size_t c = 0; c < components_.size(); ++c) {
        const Component& component = components_[c];
        const auto blocks = static_cast<std::size_t>(component.h * component.v);
        for (std::size_t b = 0; b < blocks; ++b) {
            const auto [x, y] = block_place(component, state.unit, b);
            std::int16_t* in_plane = component.plane->block(x, y);
            std::copy(in_plane, in_plane + 64, work.begin());
            as_before(work.data());
            if (!decode_block(reader, state, c, work.data()))
                return false;
            // The picture takes only this scan's band, the rest being unchanged. A trial keeps all
            // 64 values, since block_pixels reads a whole block from one place or the other.
            if (target == Target::picture)
                std::copy(work.begin() + ss_, work.begin() + se_ + 1, in_plane + ss_);
            else if (target == Target::trial)
                std::copy(work.begin(), work.end(), trial_block(state.unit, component.first_block + b));
        }
    }
    return true;
}

bool ProgressiveScan::in_step(const Bytes& bytes, const ProgressiveState& state,
                              const std::vector<ProgressiveState>& picture)
{
    if (state.unit >= picture.size() || bytes.trial_cr() == no_position)
        return false;
    const ProgressiveState& own = picture[state.unit];
    // The trial's bytes hold one CR more, so past it the same code lies one byte later: where the
    // picture stands at byte 140, bit 3, the trial must be at 141, bit 3. With predictions and run
    // equal too, everything after decodes alike.
    return own.position >= bytes.trial_cr() && state.position == own.position + 1 && state.bit == own.bit &&
           state.dc == own.dc && state.eob_run == own.eob_run;
}

ProgressiveRun ProgressiveScan::run(const Bytes& bytes, ProgressiveState& state, std::size_t limit,
                                    std::vector<ProgressiveState>* checkpoints, Target target,
                                    const std::vector<ProgressiveState>* picture,
                                    const std::vector<ProgressiveState>* other, std::size_t other_from)
{
    ProgressiveRun result;
    const std::size_t first = state.unit;
    // Empties the range of trial blocks until stop() closes it at the unit reached, so a unit that
    // failed half-way is not used by edge_steps. Runs with another target leave the last trial as
    // it is.
    if (target == Target::trial)
        trial_first_ = trial_end_ = first;
    limit = std::min(limit, units_);
    Reader reader(bytes, state);
    const auto stop = [&] {
        if (target == Target::trial)
            trial_end_ = state.unit;
        return result;
    };
    while (state.unit < limit) {
        if (picture && state.unit > first && in_step(bytes, state, *picture)) {
            result.rejoined = true;
            result.units_clean = state.unit;
            return stop();
        }
        // Two trials may start from the same checkpoint and would match there before reading
        // anything, hence unit > first. Each has one CR put in before other_from, so the positions
        // are compared without an offset.
        if (other && state.unit >= other_from && state.unit > first && state.unit < other->size()) {
            const ProgressiveState& there = (*other)[state.unit];
            if (state.position == there.position && state.bit == there.bit && state.dc == there.dc &&
                state.eob_run == there.eob_run) {
                result.joined = true;
                result.units_clean = state.unit;
                return stop();
            }
        }
        if (checkpoints) {
            // The state is stored before the unit is decoded, so the unit that fails has its
            // checkpoint too. Entries skipped over hold default states, and those after the stop
            // may be left from an earlier run.
            if (checkpoints->size() <= state.unit)
                checkpoints->resize(state.unit + 1);
            (*checkpoints)[state.unit] = state;
        }
        ++work_;
        if (!decode_unit(reader, state, target)) {
            result.failed = true;
            result.failed_at = state.position;
            // state.unit stays at the failed unit while position, predictions and run may have
            // moved on inside it; to try again, start from that unit's checkpoint.
            result.units_clean = state.unit;
            return stop();
        }
        ++state.unit;
    }
    result.units_clean = state.unit;
    if (state.unit == units_) {
        // Copies, so that `state` still stands at the end of the last unit's data after the
        // padding is checked. A failure here leaves units_clean equal to units(), which tells it
        // from one inside a unit.
        std::size_t position = state.position;
        int bit = state.bit;
        if (state.eob_run != 0 || !padding_and_marker(bytes, position, bit, false, 0)) {
            result.failed = true;
            result.failed_at = position;
            return stop();
        }
        result.at_end = true;
        result.end = position;
    }
    return stop();
}

void ProgressiveScan::block_pixels(const Component& c, std::size_t x, std::size_t y, bool with_trial,
                                   std::uint8_t* pixels) const
{
    const auto [unit, block] = unit_of(c, x, y);
    // Chosen block by block, as a neighbour may belong to a unit before the trial's first, where
    // only the picture has values.
    const std::int16_t* values = with_trial && unit >= trial_first_ && unit < trial_end_
                                     ? trial_values_.data() + ((unit - trial_first_) * blocks_per_unit_ + block) * 64
                                     : c.plane->block(x, y);
    std::array<int, 64> natural{};
    for (std::size_t k = 0; k < 64; ++k)
        natural[static_cast<std::size_t>(zigzag_to_natural[k])] = values[k] * (*c.quant)[k];
    edge_pixels(natural, pixels);
}

std::uint64_t ProgressiveScan::edge_steps(std::size_t from, std::size_t to, bool with_trial) const
{
    std::uint64_t steps = 0;
    std::array<std::uint8_t, 64> here{};
    std::array<std::uint8_t, 64> next_to{};
    // Each edge is counted with the block to its right or below it, so none counts twice; edges
    // between these units and later ones are left out.
    for (std::size_t unit = from; unit < std::min(to, units_); ++unit)
        for (const Component& c : components_)
            for (std::size_t b = 0; b < static_cast<std::size_t>(c.h * c.v); ++b) {
                const auto [x, y] = block_place(c, unit, b);
                block_pixels(c, x, y, with_trial, here.data());
                if (x > 0) {  // its left column against the right column of the block to its left
                    block_pixels(c, x - 1, y, with_trial, next_to.data());
                    for (std::size_t i = 0; i < 8; ++i)
                        steps += static_cast<std::uint64_t>(std::abs(here[i * 8] - next_to[i * 8 + 7]));
                }
                if (y > 0) {  // its top row against the bottom row of the block above
                    block_pixels(c, x, y - 1, with_trial, next_to.data());
                    for (std::size_t i = 0; i < 8; ++i)
                        steps += static_cast<std::uint64_t>(std::abs(here[i] - next_to[56 + i]));
                }
            }
    return steps;
}

void ProgressiveScan::clear_ac_from(std::size_t unit)
{
    for (; unit < units_; ++unit)
        for (const Component& c : components_)
            for (std::size_t b = 0; b < static_cast<std::size_t>(c.h * c.v); ++b) {
                const auto [x, y] = block_place(c, unit, b);
                std::int16_t* block = c.plane->block(x, y);
                // Starts at 1 to keep the DC, and clears the whole AC range rather than only this
                // scan's band.
                std::fill(block + 1, block + 64, std::int16_t{0});
            }
}

std::uint64_t ProgressiveScan::dc_steps(const Bytes& bytes, std::size_t start)
{
    // Each component's DC values as the scans before made them.
    std::vector<std::vector<int>> dcs;
    for (const Component& c : components_) {
        const Coefficients::Plane& plane = *c.plane;
        std::vector<int> dc(plane.blocks_x * plane.blocks_y);
        // Works on copies with this scan's bit taken out, so the planes are left unchanged and
        // each call starts from the same values.
        for (std::size_t i = 0; i < dc.size(); ++i)
            dc[i] = plane.values[i * 64] & ~(1 << al_);  // as the first DC scan made it
        dcs.push_back(std::move(dc));
    }
    ProgressiveState state;
    state.position = start;
    Reader reader(bytes, state);
    for (std::size_t unit = 0; unit < units_; ++unit) {
        for (std::size_t c = 0; c < components_.size(); ++c) {
            const Component& component = components_[c];
            const auto h = static_cast<std::size_t>(component.h);
            const auto v = static_cast<std::size_t>(component.v);
            for (std::size_t b = 0; b < h * v; ++b) {
                const std::size_t x = unit % units_x_ * h + b % h;
                const std::size_t y = unit / units_x_ * v + b / h;
                // Bits past the data (a loss still to place) read as zeros, for every trial alike.
                if (reader.bits(1))
                    dcs[c][y * component.plane->blocks_x + x] |= 1 << al_;
            }
        }
    }
    // Charged as one full pass, since this loop reads the bits itself rather than through run.
    work_ += units_;
    std::uint64_t steps = 0;
    for (std::size_t c = 0; c < components_.size(); ++c) {
        const std::size_t width = components_[c].plane->blocks_x;
        const std::vector<int>& dc = dcs[c];
        std::uint64_t own = 0;
        for (std::size_t i = 0; i < dc.size(); ++i) {
            if (i % width > 0)
                own += static_cast<std::uint64_t>(std::abs(dc[i] - dc[i - 1]));
            if (i >= width)
                own += static_cast<std::uint64_t>(std::abs(dc[i] - dc[i - width]));
        }
        // Weighted by the quantizer step so that components add up on one scale: DC 12 beside 9
        // with dc_quant 8 counts as 24.
        steps += own * components_[c].dc_quant;
    }
    return steps;
}

std::size_t ProgressiveScan::unit_at(const std::vector<ProgressiveState>& checkpoints, std::size_t position)
{
    return unit_starting_at(checkpoints, position);
}

}  // namespace kelbrin::formats::jpeg
