#pragma once
// Huffman-coded scans decoded far enough to see where the data stops making
// sense: what a picture's header segments define (frame, tables, restart
// interval), a reader over the restored bytes with one CR on trial, and a
// decoder that runs a sequential scan from a saved state, checks every
// code, run, value and marker, and keeps the pixels to judge how smooth
// the picture is across its block edges.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

namespace kelbrin::formats::jpeg {

inline constexpr std::size_t no_position = std::numeric_limits<std::size_t>::max();

// Position in the 8x8 block of the k-th coefficient in zigzag order.
inline constexpr std::array<int, 64> zigzag_to_natural = {
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Codes this long or shorter are looked up at once rather than a bit at a time.
inline constexpr int fast_code_bits = 9;

struct HuffmanTable {
    bool defined = false;
    // By the next fast_code_bits bits: the code's length << 8 | its value;
    // 0 where the code is longer.
    std::array<std::uint16_t, 1 << fast_code_bits> fast{};
    // As an AC table, by the same bits: a coefficient whose code and value
    // bits both lie within them (its value, the zeros before it, the bits
    // of both); length 0 where they do not, or for an end of block or a run
    // of 16 zeros.
    struct FastCoefficient {
        std::int16_t value = 0;
        std::uint8_t run = 0;
        std::uint8_t length = 0;
    };
    std::array<FastCoefficient, 1 << fast_code_bits> fast_ac{};
    std::array<int, 17> max_code{};     // per code length; -1: no code that long
    std::array<int, 17> first_code{};
    std::array<int, 17> first_index{};
    std::vector<unsigned char> values;
};

// A table from its 16 counts and its values; false for counts that
// overflow the code space or do not match the values.
bool build_huffman(HuffmanTable& table, std::span<const unsigned char> counts, std::span<const unsigned char> values);

struct FrameComponent {
    int id = 0;
    int h = 1;
    int v = 1;
    int quant = 0;
};

struct Frame {
    bool defined = false;
    bool progressive = false;
    bool huffman = true;  // false: arithmetic coding or lossless, not decoded here
    int precision = 8;
    int width = 0;
    int height = 0;
    int hmax = 1;
    int vmax = 1;
    std::vector<FrameComponent> components;
};

struct Tables {
    std::array<HuffmanTable, 4> dc;
    std::array<HuffmanTable, 4> ac;
    std::array<std::array<std::uint16_t, 64>, 4> quant{};  // in zigzag order, as stored
    std::array<bool, 4> quant_defined{};
    int restart_interval = 0;
};

struct ScanComponent {
    int frame_index = 0;
    int dc_table = 0;
    int ac_table = 0;
};

struct ScanHeader {
    std::vector<ScanComponent> components;
    int ss = 0;
    int se = 63;
    int ah = 0;
    int al = 0;
};

// The bytes the decoder reads: those restored so far, then the rest of the
// picture, with one extra CR on trial at position `trial_cr` (or none).
class Bytes {
public:
    Bytes(std::span<const unsigned char> done, std::span<const unsigned char> rest, std::size_t trial_cr = no_position)
        : done_(done), rest_(rest), trial_cr_(trial_cr) {}
    std::size_t size() const { return done_.size() + rest_.size() + (trial_cr_ == no_position ? 0 : 1); }
    // Where the CR on trial stands (no_position for none).
    std::size_t trial_cr() const { return trial_cr_; }
    // The bytes from `at` on that lie one after another in memory (at
    // least one, for `at` inside).
    std::span<const unsigned char> contiguous(std::size_t at) const
    {
        static constexpr unsigned char cr = 0x0D;
        std::size_t end = size();
        if (trial_cr_ != no_position) {
            if (at == trial_cr_)
                return {&cr, 1};
            if (at < trial_cr_)
                end = trial_cr_;
        }
        if (at < done_.size())
            return done_.subspan(at, std::min(end, done_.size()) - at);
        const std::size_t shift = trial_cr_ != no_position && at > trial_cr_ ? 1 : 0;
        return rest_.subspan(at - shift - done_.size(), end - at);
    }
    unsigned char operator[](std::size_t at) const
    {
        if (at < done_.size())
            return done_[at];
        if (at == trial_cr_)
            return 0x0D;
        if (trial_cr_ != no_position && at > trial_cr_)
            --at;
        return rest_[at - done_.size()];
    }

private:
    std::span<const unsigned char> done_;
    std::span<const unsigned char> rest_;
    std::size_t trial_cr_;
};

// Where a scan's decoding stands at the start of an MCU.
struct ScanState {
    std::size_t position = 0;  // byte being read
    int bit = 0;               // bits of it already read
    std::array<int, 4> dc{};   // DC predictions of the scan's components
    std::size_t mcu = 0;
    int next_restart = 0;
};

// The data bits after a position, read a few bytes at once (a marker or
// the end of the bytes stops them), and how far each byte they come from
// moves the position (2 for a stuffed FF 00).
struct Lookahead {
    std::uint64_t bits = 0;  // from the top
    int count = 0;
    std::array<std::uint8_t, 8> steps{};
    std::size_t next_step = 0;
};

// The lookahead from byte `position`, `bit` bits of it already read.
Lookahead look_ahead(const Bytes& bytes, std::size_t position, int bit);
// Takes `count` of the bits `ahead` holds: `position` and `bit` move past
// them as reading them a bit at a time would move them.
inline void take(Lookahead& ahead, std::size_t& position, int& bit, int count)
{
    ahead.bits <<= count;
    ahead.count -= count;
    bit += count;
    while (bit >= 8) {
        bit -= 8;
        position += ahead.steps[ahead.next_step++];
    }
}
// Below this many bits held, the lookahead is read again before a code.
inline constexpr int lookahead_refill = 16;
// A coefficient's value from its `size` bits as coded.
int extend(int value, int size);
// At the end of an interval or of a scan, from byte `position` (`bit`
// bits of it read): the rest of the byte padded with 1 bits, then the
// marker (restart marker `number`, or any other); moves past the padding.
bool padding_and_marker(const Bytes& bytes, std::size_t& position, int& bit, bool restart_marker, int number);

// How a scan's units lie: MCUs of the frame where it interleaves
// components, else the blocks of its one component (as many as cover it).
struct UnitGrid {
    std::size_t across = 0;
    std::size_t down = 0;
};
UnitGrid scan_units(const Frame& frame, const ScanHeader& scan);

// Of the states a decode kept at the start of each unit (an MCU, or a
// block), the last unit that starts no later than byte `position`; one
// that already read part of that byte cannot take a CR before it.
template <class State>
std::size_t unit_starting_at(const std::vector<State>& checkpoints, std::size_t position)
{
    const auto after = std::upper_bound(checkpoints.begin(), checkpoints.end(), position,
                                        [](std::size_t p, const State& s) { return p < s.position; });
    std::size_t unit = after == checkpoints.begin() ? 0 : static_cast<std::size_t>(after - checkpoints.begin()) - 1;
    while (unit > 0 && checkpoints[unit].position == position && checkpoints[unit].bit > 0)
        --unit;
    return unit;
}

// The inverse transform of a block (dequantized coefficients in natural
// order), in floats, into the pixels along its edges (rows 0 and 7,
// columns 0 and 7 of `block_pixels`, 64 bytes; the others are left unset):
// the only ones block edges are judged by.
void edge_pixels(const std::array<int, 64>& coefficients, std::uint8_t* block_pixels);

// A block's dequantized coefficients in natural order, and which of them
// were written for it (the others are zero): a block has few, and only
// those are cleared for the next one and taken by the transform.
struct BlockCoefficients {
    std::array<int, 64> values{};
    std::uint64_t written = 0;  // bit i: values[i]
};
void edge_pixels(const BlockCoefficients& coefficients, std::uint8_t* block_pixels);

struct ScanRun {
    bool at_end = false;      // every MCU decoded, padding and the closing marker where they belong
    bool failed = false;      // the data stopped making sense
    std::size_t mcus_clean = 0;           // MCUs decoded before that (or before the limit)
    std::size_t failed_at = no_position;  // byte being read when it failed
    std::size_t end = no_position;        // at_end: where the marker after the data starts
    // A trial run told where the picture's decoding stands: the MCU from
    // which it decodes just as the picture does (the CR on trial left the
    // codes out of step only for a while), where it stopped.
    std::size_t rejoined_at = no_position;
};

// Which pixels a run keeps: none (it tells only whether the data makes
// sense, and where each MCU starts), those of the picture as it stands, or
// those of a trial, apart from the picture's.
enum class Pixels { none, picture, trial };

// A sequential Huffman scan of one frame: its MCU layout, and the pixels
// of the scan's components as last decoded.
class ScanDecoder {
public:
    // False (and nothing decoded) for scans this decoder does not take:
    // progressive or arithmetic coding, 12-bit samples, tables missing, or
    // more pixels than `max_pixels`.
    bool set_up(const Frame& frame, const Tables& tables, const ScanHeader& scan, std::size_t max_pixels);

    std::size_t mcus() const { return mcus_; }
    std::size_t mcus_per_row() const { return mcus_x_; }

    // Decodes from `state` (updated) up to MCU `mcu_limit` or to the end of
    // the scan; keeps the state at the start of each MCU in `checkpoints`
    // (indexed by MCU) when given, and the pixels `pixels` says. Given the
    // picture's own checkpoints, `picture`, a trial stops where it falls
    // back into step with them (ScanRun::rejoined_at): from there on it
    // would decode the picture's codes, its pixels the picture's. The
    // bytes hold one CR more than the picture's checkpoints knew of, at
    // `cr_added` (by default the one on trial). `picture` may be
    // `checkpoints` itself: each MCU's old state is compared before it is
    // written over.
    ScanRun run(const Bytes& bytes, ScanState& state, std::size_t mcu_limit, std::vector<ScanState>* checkpoints,
                Pixels pixels, const std::vector<ScanState>* picture = nullptr, std::size_t cr_added = no_position);

    // The picture's pixels are wanted only around the LFs tried, so a run
    // over the picture as it stands keeps none (Pixels::none), and they are
    // decoded when asked for, from its checkpoints. Each MCU is decoded so
    // at most once after it changes: the work stays below the runs' own,
    // and is not counted in work().
    // Makes the pixels of MCUs [0, to) those of `bytes`, decoding from
    // `checkpoints` those not decoded since they last changed; all of them
    // must have decoded cleanly.
    void keep_picture_up_to(const Bytes& bytes, const std::vector<ScanState>& checkpoints, std::size_t to);
    // The bytes of MCU `mcu` and after have changed (a CR put back).
    void forget_picture_from(std::size_t mcu) { picture_kept_to_ = std::min(picture_kept_to_, mcu); }
    // Only those of MCUs [from, to) have: the others decode as before.
    // Decodes the pixels of those kept again, from `checkpoints`.
    void picture_changed(const Bytes& bytes, const std::vector<ScanState>& checkpoints, std::size_t from,
                         std::size_t to);

    // Sum of the steps across the block edges (left and top) of the
    // blocks in MCUs [from, to): the last trial's pixels from its first
    // MCU, `trial_from`, on (up to where it rejoined the picture), those
    // of the picture as it stands elsewhere (kept up to `to`).
    std::uint64_t edge_steps(std::size_t from, std::size_t to, std::size_t trial_from = no_position) const;

    // The MCU whose data holds byte `position`, by the checkpoints.
    static std::size_t mcu_at(const std::vector<ScanState>& checkpoints, std::size_t position);

    // MCUs decoded in all runs so far.
    std::uint64_t work() const { return work_; }

private:
    struct Component {
        const HuffmanTable* dc = nullptr;
        const HuffmanTable* ac = nullptr;
        const std::array<std::uint16_t, 64>* quant = nullptr;
        int h = 1;  // blocks per MCU across and down
        int v = 1;
        // Pixels of the picture as it stands, an MCU's blocks after one
        // another and each block's 64 together (a block is a cache line),
        // left unset: only pixels decoded are read, and of them only those
        // along the blocks' edges.
        std::unique_ptr<std::uint8_t[]> plane;
        // The last trial's, from its first MCU: a few MCUs, kept in the cache.
        std::vector<std::uint8_t> trial_pixels;
        std::size_t mcu_bytes() const { return static_cast<std::size_t>(h * v) * 64; }
    };
    // Where the pixels of a block (the `block`-th of its MCU) go.
    std::uint8_t* pixels_of(Component& component, std::size_t mcu, std::size_t block, Pixels pixels);
    // Whether a trial at the start of MCU state.mcu stands where the
    // picture does (its bytes shifted by the CR on trial).
    static bool in_step(const ScanState& state, const std::vector<ScanState>& picture, std::size_t cr_added);
    // The restart marker where one is due before MCU state.mcu; false where
    // it is not there.
    bool restart_if_due(const Bytes& bytes, ScanState& state);
    // The blocks of MCU state.mcu; false where the data stops making sense.
    bool decode_mcu_blocks(const Bytes& bytes, ScanState& state, Pixels pixels);
    // One block, read from `ahead` (the bits after the state's position);
    // its dequantized coefficients into `coefficients` where given.
    bool decode_block(const Bytes& bytes, ScanState& state, int component, Lookahead& ahead,
                      BlockCoefficients* coefficients);
    [[gnu::always_inline]] bool read_block(const Bytes& bytes, ScanState& state, int component,
                                           Lookahead& ahead, BlockCoefficients* coefficients);
    int read_bit(const Bytes& bytes, ScanState& state);
    int read_bits(const Bytes& bytes, ScanState& state, int count);
    int decode_symbol(const Bytes& bytes, ScanState& state, const HuffmanTable& table);
    // decode_symbol and read_bits, taking the bits from `ahead` where it
    // holds them all (the same bits, the same result, the same state after).
    [[gnu::always_inline]] int next_symbol(const Bytes& bytes, ScanState& state, const HuffmanTable& table,
                                           Lookahead& ahead);
    [[gnu::always_inline]] int next_bits(const Bytes& bytes, ScanState& state, int count, Lookahead& ahead);
    bool restart(const Bytes& bytes, ScanState& state);
    bool padding_and_marker(const Bytes& bytes, ScanState& state, bool restart_marker, int number);
    std::uint64_t edge_steps(const Component& component, std::size_t from, std::size_t to, std::size_t trial_from) const;
    const std::uint8_t* block_pixels(const Component& component, std::size_t block_x, std::size_t block_y,
                                     std::size_t trial_from) const;

    std::vector<Component> components_;
    std::size_t mcus_ = 0;
    std::size_t mcus_x_ = 0;
    bool interleaved_ = false;
    int restart_interval_ = 0;
    bool broken_ = false;              // the current block's data made no sense
    std::size_t cached_position_ = no_position;  // the byte being read, as last looked up
    unsigned char cached_byte_ = 0;
    bool cached_is_data_ = false;
    std::uint64_t work_ = 0;
    std::size_t trial_first_mcu_ = 0;
    std::size_t trial_end_mcu_ = no_position;  // where the last trial rejoined the picture
    std::size_t picture_kept_to_ = 0;  // the picture's pixels are those of its bytes before this MCU
};

}  // namespace kelbrin::formats::jpeg
