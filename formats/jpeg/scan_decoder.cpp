/*
 * Decodes sequential Huffman JPEG scans MCU by MCU from a saved state, stops where the data cannot
 * be valid, and measures how much pixels jump across block edges. Once set_up has accepted a scan,
 * run goes through restart_if_due, decode_mcu_blocks and decode_block for each MCU. Bits come from
 * a Lookahead kept in step with the ScanState, with a bit-at-a-time reader as the fallback near
 * markers and the end. A block's coefficients go straight to edge_pixels, into either the
 * picture's plane or the trial's own buffer, and edge_steps later chooses between the two by MCU
 * number. The flag broken_ and the cached byte are shared by the readers, so each entry point that
 * decodes resets both first.
 */
#include "formats/jpeg/scan_decoder.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <utility>

namespace kelbrin::formats::jpeg {
namespace {

// Rounds up, so a partly covered block still counts: 17 pixels in blocks of 8 give (17 + 7) / 8 =
// 3. b must not be zero.
std::size_t divide_up(std::size_t a, std::size_t b) { return (a + b - 1) / b; }

// cos((2x + 1) u pi / 16), scaled for the inverse DCT.
const std::array<std::array<float, 8>, 8>& idct_basis()
{
    // Each axis carries its own share of the scale, so applying the table along x and then along y
    // gives the full 2-D factor. For the DC term that is (sqrt2 / 4) squared, or 1/8. Built once,
    // on first use.
    static const auto basis = [] {
        std::array<std::array<float, 8>, 8> b{};
        for (int x = 0; x < 8; ++x)
            for (int u = 0; u < 8; ++u)
                b[x][u] = static_cast<float>((u == 0 ? std::numbers::sqrt2 / 4 : 0.5) *
                                             std::cos((2 * x + 1) * u * std::numbers::pi / 16));
        return b;
    }();
    return basis;
}

// The same, indexed by frequency first: basis_by_frequency[u][x].
const std::array<std::array<float, 8>, 8>& idct_basis_by_frequency()
{
    // With the frequency first, the eight values one coefficient adds along a row lie next to each
    // other, which suits the inner loops of edge_pixels_of.
    static const auto by_frequency = [] {
        std::array<std::array<float, 8>, 8> b{};
        for (std::size_t x = 0; x < 8; ++x)
            for (std::size_t u = 0; u < 8; ++u)
                b[u][x] = idct_basis()[x][u];
        return b;
    }();
    return by_frequency;
}

}  // namespace

// Gathers bits from up to eight coded bytes, packed from the top of a 64-bit word, and notes for
// each byte how far it moves the position. Position and bit are taken by value, so the caller's
// state moves only when take uses the bits. A count of 0 means that a marker or the end of the
// bytes comes at once.
Lookahead look_ahead(const Bytes& bytes, std::size_t position, int bit)
{
    Lookahead ahead;
    int skip = bit;  // bits of the first byte already read
    std::size_t b = 0;
    while (b < ahead.steps.size() && position < bytes.size()) {
        // Bytes one after another in memory, read without looking up each.
        const std::span<const unsigned char> run = bytes.contiguous(position);
        // A stuffed pair can straddle two runs: i then passes the end of this run while position
        // already stands after the 00, so the outer loop fetches the next run from the right byte.
        for (std::size_t i = 0; i < run.size() && b < ahead.steps.size(); ++b) {
            const unsigned char byte = run[i];
            const bool stuffed = byte == 0xFF;
            if (stuffed) {
                const std::size_t next = position + 1;
                // The byte after FF may lie in the next run, and only then is it looked up through
                // bytes. An FF as the very last byte counts as no data.
                if (next >= bytes.size() || (i + 1 < run.size() ? run[i + 1] : bytes[next]) != 0x00)
                    return ahead;  // a marker where data belongs
            }
            // Only the first byte can be partly read. With bit = 3, its low 5 bits are kept and
            // shifted by 64 - 0 - 5 = 59 to the top of the word; later bytes give 8 bits each.
            const int fresh = 8 - skip;
            ahead.bits |= (std::uint64_t{byte} & ((1u << fresh) - 1)) << (64 - ahead.count - fresh);
            ahead.count += fresh;
            ahead.steps[b] = stuffed ? 2 : 1;
            position += ahead.steps[b];
            i += ahead.steps[b];
            skip = 0;
        }
    }
    return ahead;
}

// The lower half of the range codes negative values. For size 3, 4 to 7 stand for themselves and 0
// to 3 become -7 to -4: 2 gives 2 - 8 + 1 = -5. The size must be at least 1, or the shift count
// would be negative.
int extend(int value, int size) { return value < (1 << (size - 1)) ? value - (1 << size) + 1 : value; }

// On success the position is left on the marker's FF, not past it: restart steps over it, and run
// reports it as the end of the data. With bit at 0 there is no padding, and the marker must come
// at once. The position may already have passed the padding when the marker check fails.
bool padding_and_marker(const Bytes& bytes, std::size_t& position, int& bit, bool restart_marker, int number)
{
    if (bit != 0) {
        if (position >= bytes.size())
            return false;
        const unsigned char byte = bytes[position];
        const int rest = 8 - bit;
        // With 5 bits read, the 3 left must be 111, so the mask is 7.
        if ((byte & ((1 << rest) - 1)) != (1 << rest) - 1)
            return false;
        // If the padded byte comes out as FF it is data and needs its stuffed 00; without one it
        // is itself the start of a marker.
        if (byte == 0xFF && (position + 1 >= bytes.size() || bytes[position + 1] != 0x00))
            return false;
        position += byte == 0xFF ? 2 : 1;
        bit = 0;
    }
    if (position + 1 >= bytes.size() || bytes[position] != 0xFF)
        return false;
    const unsigned char marker = bytes[position + 1];
    if (restart_marker)
        return marker == 0xD0 + number;
    // FF 00 is stuffed data, and D0 to D7 are restart markers, which cannot close a scan.
    return marker != 0x00 && (marker < 0xD0 || marker > 0xD7);
}

// Assigns codes in order of length, counting up within a length and doubling on the way to the
// next. Counts of 0, 1, 5 give the 2-bit code 00, then the 3-bit codes 2 to 6, whose values start
// at index 1. The table is reset first and marked defined only after both checks, so a failed
// build leaves it undefined. counts must hold 16 entries.
bool build_huffman(HuffmanTable& table, std::span<const unsigned char> counts, std::span<const unsigned char> values)
{
    table = {};
    int code = 0;
    int index = 0;
    for (int length = 1; length <= 16; ++length) {
        const int count = counts[static_cast<std::size_t>(length - 1)];
        table.first_code[static_cast<std::size_t>(length)] = code;
        table.first_index[static_cast<std::size_t>(length)] = index;
        // The -1 for a length without codes makes the test code <= max_code fail for every code,
        // since codes are not negative.
        table.max_code[static_cast<std::size_t>(length)] = count ? code + count - 1 : -1;
        code += count;
        index += count;
        // A length has only 1 << length codes. Checking before the doubling catches an overfull
        // length where it arises.
        if (code > (1 << length))
            return false;
        code <<= 1;
    }
    if (static_cast<std::size_t>(index) != values.size())
        return false;
    table.values.assign(values.begin(), values.end());
    table.defined = true;
    // What decode_symbol finds for each run of fast_code_bits bits, where it
    // stops within them.
    for (std::size_t pattern = 0; pattern < table.fast.size(); ++pattern) {
        int code_so_far = 0;
        for (int length = 1; length <= fast_code_bits; ++length) {
            code_so_far = code_so_far << 1 | static_cast<int>(pattern >> (fast_code_bits - length) & 1);
            const auto l = static_cast<std::size_t>(length);
            if (code_so_far <= table.max_code[l]) {
                const unsigned char value =
                    table.values[static_cast<std::size_t>(table.first_index[l] + code_so_far - table.first_code[l])];
                table.fast[pattern] = static_cast<std::uint16_t>(length << 8 | value);
                break;
            }
        }
        const int length = table.fast[pattern] >> 8;
        const int run = (table.fast[pattern] & 0xFF) >> 4;
        const int size = table.fast[pattern] & 15;
        // Combines code and value when both fit. If 00 is the code for symbol 0x01, pattern
        // 001xxxxxx has length 2 and size 1; its next bit is 1, so the entry holds value 1, run 0
        // and length 3. A size of 0 carries no coefficient and is left to the ordinary path.
        if (length != 0 && size != 0 && length + size <= fast_code_bits) {
            const int bits = static_cast<int>(pattern >> (fast_code_bits - length - size)) & ((1 << size) - 1);
            table.fast_ac[pattern] = {.value = static_cast<std::int16_t>(extend(bits, size)),
                                      .run = static_cast<std::uint8_t>(run),
                                      .length = static_cast<std::uint8_t>(length + size)};
        }
    }
    return true;
}

// The two layouts can differ at the right and bottom edges. With width 17, hmax 2 and a component
// of h 2, an interleaved scan has 2 MCUs across, so 4 of its blocks, while a scan of that
// component alone has only 3.
UnitGrid scan_units(const Frame& frame, const ScanHeader& scan)
{
    const auto width = static_cast<std::size_t>(frame.width);
    const auto height = static_cast<std::size_t>(frame.height);
    if (scan.components.size() > 1)
        return {divide_up(width, 8 * static_cast<std::size_t>(frame.hmax)),
                divide_up(height, 8 * static_cast<std::size_t>(frame.vmax))};
    const FrameComponent& only = frame.components[static_cast<std::size_t>(scan.components[0].frame_index)];
    return {divide_up(divide_up(width * static_cast<std::size_t>(only.h), static_cast<std::size_t>(frame.hmax)), 8),
            divide_up(divide_up(height * static_cast<std::size_t>(only.v), static_cast<std::size_t>(frame.vmax)), 8)};
}

// Keeps pointers into `tables`, so the caller must keep that object alive and in place for as long
// as this decoder is used. The component list is emptied first and filled again only if the scan
// passes the checks.
bool ScanDecoder::set_up(const Frame& frame, const Tables& tables, const ScanHeader& scan, std::size_t max_pixels)
{
    components_.clear();
    // read_block takes a whole block in one go, DC and then AC up to coefficient 63, at full
    // precision. The conditions on ss, se, ah and al admit just that form of scan.
    if (!frame.defined || frame.progressive || !frame.huffman || frame.precision != 8 || scan.components.empty() ||
        scan.ss != 0 || scan.se != 63 || scan.ah != 0 || scan.al != 0 || frame.width <= 0 || frame.height <= 0)
        return false;
    const auto width = static_cast<std::size_t>(frame.width);
    const auto height = static_cast<std::size_t>(frame.height);
    if (width * height > max_pixels)
        return false;
    interleaved_ = scan.components.size() > 1;
    for (const ScanComponent& s : scan.components) {
        const FrameComponent& f = frame.components[static_cast<std::size_t>(s.frame_index)];
        const auto& dc = tables.dc[static_cast<std::size_t>(s.dc_table)];
        const auto& ac = tables.ac[static_cast<std::size_t>(s.ac_table)];
        if (!dc.defined || !ac.defined || !tables.quant_defined[static_cast<std::size_t>(f.quant)])
            return false;
        Component component;
        component.dc = &dc;
        component.ac = &ac;
        component.quant = &tables.quant[static_cast<std::size_t>(f.quant)];
        // Alone in its scan, a component is coded one block per unit whatever its sampling
        // factors, so the MCU shrinks to a single block.
        component.h = interleaved_ ? f.h : 1;
        component.v = interleaved_ ? f.v : 1;
        components_.push_back(std::move(component));
    }
    const UnitGrid grid = scan_units(frame, scan);
    mcus_x_ = grid.across;
    const std::size_t mcus_y = grid.down;
    for (Component& c : components_) {
        c.plane = std::make_unique_for_overwrite<std::uint8_t[]>(mcus_x_ * mcus_y * c.mcu_bytes());
    }
    mcus_ = mcus_x_ * mcus_y;
    restart_interval_ = tables.restart_interval;
    // The planes are new and hold no decoded pixels yet, so none count as kept.
    picture_kept_to_ = 0;
    return true;
}

// Looks a byte up only when the position changes; the other bits of that byte come from the cache.
// At a marker or the end it sets broken_ and returns 0 without moving the state, so the position
// still tells where reading stopped.
int ScanDecoder::read_bit(const Bytes& bytes, ScanState& state)
{
    if (state.position != cached_position_) {
        cached_position_ = state.position;
        if (state.position >= bytes.size()) {
            cached_is_data_ = false;
        } else {
            cached_byte_ = bytes[state.position];
            // A marker where data belongs.
            cached_is_data_ = cached_byte_ != 0xFF || (state.position + 1 < bytes.size() && bytes[state.position + 1] == 0x00);
        }
    }
    if (!cached_is_data_) {
        broken_ = true;
        return 0;
    }
    const int bit = (cached_byte_ >> (7 - state.bit)) & 1;
    if (++state.bit == 8) {
        state.bit = 0;
        // A data byte of FF is followed by a stuffed 00, which is stepped over with it.
        state.position += cached_byte_ == 0xFF ? 2 : 1;
    }
    return bit;
}

// Reads the highest bit first and gives up as soon as broken_ is set. The value is then partial,
// so callers have to look at broken_ before relying on it.
int ScanDecoder::read_bits(const Bytes& bytes, ScanState& state, int count)
{
    int value = 0;
    for (int i = 0; i < count && !broken_; ++i)
        value = (value << 1) | read_bit(bytes, state);
    return value;
}

int ScanDecoder::decode_symbol(const Bytes& bytes, ScanState& state, const HuffmanTable& table)
{
    int code = 0;
    for (std::size_t length = 1; length <= 16; ++length) {
        code = (code << 1) | read_bit(bytes, state);
        if (broken_)
            return -1;
        // One comparison per length is enough: a code above the maximum for its length is the
        // start of a longer code, so it cannot fall below first_code once the next bit is added.
        if (code <= table.max_code[length])
            return table.values[static_cast<std::size_t>(table.first_index[length] + code - table.first_code[length])];
    }
    broken_ = true;  // no such code
    return -1;
}

// The state is kept exact along with the lookahead, so the slow path can start again from it at
// any point. That path serves codes longer than fast_code_bits and codes near the end of the data,
// and sets broken_ where no code can be read.
inline int ScanDecoder::next_symbol(const Bytes& bytes, ScanState& state, const HuffmanTable& table, Lookahead& ahead)
{
    if (ahead.count < lookahead_refill)
        ahead = look_ahead(bytes, state.position, state.bit);
    const std::uint16_t entry = table.fast[static_cast<std::size_t>(ahead.bits >> (64 - fast_code_bits))];
    const int length = entry >> 8;
    // Bits past those held read as zeros: the code must end within those held.
    if (length != 0 && length <= ahead.count) {
        take(ahead, state.position, state.bit, length);
        return entry & 0xFF;
    }
    // A copy goes to the slow path: the caller's state is not pointed to, so
    // it can stay in registers.
    ScanState slow = state;
    const int symbol = decode_symbol(bytes, slow, table);
    state = slow;
    // The slow path moved the state without using the lookahead, so the bits held are stale and
    // must be read again.
    ahead = look_ahead(bytes, state.position, state.bit);
    return symbol;
}

// The count must be at least 1, since shifting a 64-bit word by 64 is undefined; read_block skips
// the call for size 0. If a fresh lookahead still holds too few bits, a marker or the end is near,
// and read_bits finds the exact place.
inline int ScanDecoder::next_bits(const Bytes& bytes, ScanState& state, int count, Lookahead& ahead)
{
    if (ahead.count < count)
        ahead = look_ahead(bytes, state.position, state.bit);
    if (count <= ahead.count) {
        const auto value = static_cast<int>(ahead.bits >> (64 - count));
        take(ahead, state.position, state.bit, count);
        return value;
    }
    ScanState slow = state;
    const int value = read_bits(bytes, slow, count);
    state = slow;
    ahead = look_ahead(bytes, state.position, state.bit);
    return value;
}

bool ScanDecoder::decode_block(const Bytes& bytes, ScanState& state, int component, Lookahead& ahead,
                               BlockCoefficients* coefficients)
{
    // Read in copies that the coefficients written cannot alias, and
    // written back.
    ScanState at = state;
    Lookahead bits = ahead;
    const bool made_sense = read_block(bytes, at, component, bits, coefficients);
    // Written back after a failure too: run takes failed_at from this state.
    state = at;
    ahead = bits;
    return made_sense;
}

// Reads the DC difference, then AC coefficients as pairs of zero run and value until an end of
// block or k = 64. The coefficient order is zigzag for k and for the quantizer, natural for the
// values stored. With no coefficients given, the checks and the state changes are the same and
// only the storing is left out.
inline bool ScanDecoder::read_block(const Bytes& bytes, ScanState& state, int component, Lookahead& ahead,
                                    BlockCoefficients* coefficients)
{
    const Component& c = components_[static_cast<std::size_t>(component)];
    const auto& quant = *c.quant;
    // The last block's coefficients cleared: only those it wrote.
    if (coefficients) {
        // Each turn handles the lowest set bit and then clears it, so the cost follows the number
        // of coefficients written, not 64.
        for (std::uint64_t bits = coefficients->written; bits != 0; bits &= bits - 1)
            coefficients->values[static_cast<std::size_t>(std::countr_zero(bits))] = 0;
        coefficients->written = 0;
    }
    const auto keep = [&](int natural, int value) {
        coefficients->values[static_cast<std::size_t>(natural)] = value;
        coefficients->written |= std::uint64_t{1} << natural;
    };
    const int dc_size = next_symbol(bytes, state, *c.dc, ahead);
    if (broken_ || dc_size > 11)
        return false;
    const int diff = dc_size ? extend(next_bits(bytes, state, dc_size, ahead), dc_size) : 0;
    // A reference into the state, so the prediction carries over to this component's next block
    // and is saved with each checkpoint.
    int& dc = state.dc[static_cast<std::size_t>(component)];
    dc += diff;
    // The block's mean must be a sample value: 0..255 once shifted by 128.
    const long mean = static_cast<long>(dc) * quant[0];
    // The DC term adds an eighth of its value to each pixel, so -1024 to 1016 corresponds to 0 to
    // 255 after the shift. One quantizer step is allowed on either side for rounding: with
    // quant[0] = 16 the accepted range is -1040 to 1032.
    if (mean < -1024 - quant[0] || mean > 1016 + quant[0])
        return false;
    if (coefficients)
        keep(0, static_cast<int>(mean));
    for (int k = 1; k < 64;) {
        if (ahead.count < lookahead_refill)
            ahead = look_ahead(bytes, state.position, state.bit);
        // A short code and its value at once, as the two reads below give them.
        const HuffmanTable::FastCoefficient fast = c.ac->fast_ac[static_cast<std::size_t>(ahead.bits >> (64 - fast_code_bits))];
        // A run that would pass coefficient 63 is not taken here but falls through to the reads
        // below, which reject it. Starting at k = 1, a run of 2 puts the value at k = 3, natural
        // position 16, and the next code starts from k = 4.
        if (fast.length != 0 && fast.length <= ahead.count && k + fast.run <= 63) {
            take(ahead, state.position, state.bit, fast.length);
            k += fast.run;
            if (coefficients)
                keep(zigzag_to_natural[static_cast<std::size_t>(k)], fast.value * quant[static_cast<std::size_t>(k)]);
            ++k;
            continue;
        }
        const int symbol = next_symbol(bytes, state, *c.ac, ahead);
        if (broken_)
            return false;
        const int run = symbol >> 4;
        const int size = symbol & 15;
        if (size == 0) {
            if (run == 0)
                break;  // end of block
            // Sixteen zeros must leave room for a later coefficient: k = 47 moves to 63 and is
            // accepted, while k = 48 is refused. Other runs with size 0 are not valid here.
            if (run != 15 || k + 16 > 63)
                return false;
            k += 16;
            continue;
        }
        k += run;
        if (k > 63 || size > 10)
            return false;
        const int value = extend(next_bits(bytes, state, size, ahead), size);
        if (coefficients)
            keep(zigzag_to_natural[static_cast<std::size_t>(k)], value * quant[static_cast<std::size_t>(k)]);
        ++k;
    }
    // Needed for a last coefficient whose value bits were cut short: the loop ends at k = 64
    // without another symbol to notice it.
    return !broken_;
}

namespace {

// The transform of the coefficients `written` says may be nonzero (the
// others are zero and add nothing: x + 0 is x).
void edge_pixels_of(const int* coefficients, std::uint64_t written, std::uint8_t* block_pixels)
{
    const auto& basis = idct_basis();
    const auto& by_frequency = idct_basis_by_frequency();  // [frequency][pixel]
    // The edges' pixels, each from the level shift on: the top and bottom
    // rows by x, the left and right columns by y.
    std::array<float, 8> top, bottom, left, right;
    for (std::array<float, 8>* edge : {&top, &bottom, &left, &right})
        edge->fill(128.5f);
    // Row by row of coefficients (most are zero): the row's transform
    // along x, then its share of each edge pixel.
    for (std::size_t v = 0; v < 8; ++v) {
        const auto in_row = static_cast<unsigned>(written >> (8 * v) & 0xFF);
        const int* row = &coefficients[v * 8];
        std::array<float, 8> sums{};
        bool any = false;
        for (unsigned bits = in_row; bits != 0; bits &= bits - 1) {
            const auto u = static_cast<std::size_t>(std::countr_zero(bits));
            // A coefficient marked as written can still be zero, as the DC is kept whatever its
            // value.
            if (row[u] == 0)
                continue;
            any = true;
            const float c = static_cast<float>(row[u]);
            const std::array<float, 8>& wave = by_frequency[u];
            for (std::size_t x = 0; x < 8; ++x)
                sums[x] += wave[x] * c;
        }
        if (!any)
            continue;
        const float at_top = basis[0][v];
        const float at_bottom = basis[7][v];
        for (std::size_t x = 0; x < 8; ++x) {
            top[x] += at_top * sums[x];
            bottom[x] += at_bottom * sums[x];
        }
        const std::array<float, 8>& down = by_frequency[v];  // basis[y][v] by y
        for (std::size_t y = 0; y < 8; ++y) {
            // The left and right columns need the row's transform only at x = 0 and x = 7.
            left[y] += down[y] * sums[0];
            right[y] += down[y] * sums[7];
        }
    }
    const auto pixel = [](float sum) { return static_cast<std::uint8_t>(sum < 0 ? 0 : sum > 255 ? 255 : sum); };
    for (std::size_t x = 0; x < 8; ++x) {
        block_pixels[x] = pixel(top[x]);
        block_pixels[56 + x] = pixel(bottom[x]);
    }
    // The corners belong to the top and bottom rows, already stored, so only rows 1 to 6 remain.
    for (std::size_t y = 1; y < 7; ++y) {
        block_pixels[y * 8] = pixel(left[y]);
        block_pixels[y * 8 + 7] = pixel(right[y]);
    }
}

}  // namespace

// Each pixel is the same sum of the same products, in the same order, as
// the transform written out term by term: a zero coefficient adds nothing
// to a sum (x + 0 is x), so it is left out.
void edge_pixels(const std::array<int, 64>& coefficients, std::uint8_t* block_pixels)
{
    // Builds the mask that read_block would otherwise supply, so both overloads share one
    // transform.
    std::uint64_t written = 0;
    for (std::size_t i = 0; i < 64; ++i)
        if (coefficients[i] != 0)
            written |= std::uint64_t{1} << i;
    edge_pixels_of(coefficients.data(), written, block_pixels);
}

void edge_pixels(const BlockCoefficients& coefficients, std::uint8_t* block_pixels)
{
    edge_pixels_of(coefficients.values.data(), coefficients.written, block_pixels);
}

bool ScanDecoder::padding_and_marker(const Bytes& bytes, ScanState& state, bool restart_marker, int number)
{
    // The qualified name is needed: inside the class, the plain name finds this member and hides
    // the free function.
    return jpeg::padding_and_marker(bytes, state.position, state.bit, restart_marker, number);
}

// Expects the marker numbered next_restart, then starts a new interval: DC predictions return to 0
// and the number goes round from 7 to 0. If the marker is missing, predictions and number stay as
// they were.
bool ScanDecoder::restart(const Bytes& bytes, ScanState& state)
{
    if (!padding_and_marker(bytes, state, true, state.next_restart))
        return false;
    state.position += 2;
    state.dc.fill(0);
    state.next_restart = (state.next_restart + 1) & 7;
    return true;
}

bool ScanDecoder::restart_if_due(const Bytes& bytes, ScanState& state)
{
    // No marker stands before the first MCU. With an interval of 4, one is due before MCUs 4, 8
    // and so on; after the last MCU run looks for the closing marker instead.
    const bool due =
        restart_interval_ > 0 && state.mcu > 0 && state.mcu % static_cast<std::size_t>(restart_interval_) == 0;
    return !due || restart(bytes, state);
}

// Trial blocks are placed relative to the trial's first MCU: with trial_first_mcu_ = 100 and 4
// blocks per MCU, block 1 of MCU 102 lies at (2 * 4 + 1) * 64 = 576. The trial buffer grows as
// needed and may move when it does, so a pointer returned earlier must not be kept across calls.
std::uint8_t* ScanDecoder::pixels_of(Component& component, std::size_t mcu, std::size_t block, Pixels pixels)
{
    if (pixels == Pixels::trial) {
        const std::size_t at = ((mcu - trial_first_mcu_) * static_cast<std::size_t>(component.h * component.v) + block) * 64;
        if (component.trial_pixels.size() < at + 64)
            component.trial_pixels.resize(at + 64);
        return component.trial_pixels.data() + at;
    }
    return component.plane.get() + mcu * component.mcu_bytes() + block * 64;
}

// Blocks come component by component, in the order the scan lists them. state.mcu is left for the
// caller to advance, so after a failure it still names the MCU that broke.
bool ScanDecoder::decode_mcu_blocks(const Bytes& bytes, ScanState& state, Pixels pixels)
{
    // One buffer serves all the blocks, since read_block clears what the block before wrote.
    BlockCoefficients coefficients;
    BlockCoefficients* kept = pixels != Pixels::none ? &coefficients : nullptr;
    // The bits go on from block to block: one lookahead serves them all.
    Lookahead ahead = look_ahead(bytes, state.position, state.bit);
    for (std::size_t c = 0; c < components_.size(); ++c) {
        Component& component = components_[c];
        const auto blocks = static_cast<std::size_t>(component.h * component.v);
        for (std::size_t block = 0; block < blocks; ++block) {
            if (!decode_block(bytes, state, static_cast<int>(c), ahead, kept))
                return false;
            if (pixels != Pixels::none)
                edge_pixels(coefficients, pixels_of(component, state.mcu, block, pixels));
        }
    }
    return true;
}

bool ScanDecoder::in_step(const ScanState& state, const std::vector<ScanState>& picture, std::size_t cr_added)
{
    if (state.mcu >= picture.size() || cr_added == no_position)
        return false;
    const ScanState& own = picture[state.mcu];
    // Past the added CR, the same data lies one byte further on. If the picture's MCU starts at
    // byte 900 and the CR went in at 850, the trial must start that MCU at 901 with the same bit,
    // predictions and restart number. Then everything after decodes alike. Before the CR the bytes
    // are not shifted, so those MCUs cannot count as a return.
    return own.position >= cr_added && state.position == own.position + 1 && state.bit == own.bit &&
           state.dc == own.dc && state.next_restart == own.next_restart;
}

ScanRun ScanDecoder::run(const Bytes& bytes, ScanState& state, std::size_t mcu_limit, std::vector<ScanState>* checkpoints,
                         Pixels pixels, const std::vector<ScanState>* picture, std::size_t cr_added)
{
    if (cr_added == no_position)
        cr_added = bytes.trial_cr();
    ScanRun result;
    broken_ = false;
    cached_position_ = no_position;  // other bytes than the last run's, maybe
    if (pixels == Pixels::trial) {
        // block_pixels uses these two bounds to find trial pixels, so they describe only the
        // latest trial; a new one replaces the last.
        trial_first_mcu_ = state.mcu;
        trial_end_mcu_ = no_position;
    }
    const std::size_t first = state.mcu;
    const std::size_t limit = std::min(mcu_limit, mcus_);
    // Takes the state as an argument because the closing check fails with its own copy, which may
    // have moved past the padding.
    const auto fail = [&](ScanState& at) {
        result.failed = true;
        result.failed_at = at.position;
        result.mcus_clean = at.mcu;
        return result;
    };
    while (state.mcu < limit) {
        // The first MCU is not compared, as nothing of the trial has been decoded there yet.
        if (picture && state.mcu > first && in_step(state, *picture, cr_added)) {
            result.rejoined_at = result.mcus_clean = state.mcu;
            if (pixels == Pixels::trial)
                trial_end_mcu_ = state.mcu;
            return result;
        }
        // A checkpoint comes before the restart marker: a run from it
        // reads the marker.
        if (checkpoints) {
            // Grows the list to reach this MCU. A run that starts beyond its old end leaves
            // default states in the gap, so callers need earlier runs to have filled those.
            if (checkpoints->size() <= state.mcu)
                checkpoints->resize(state.mcu + 1);
            (*checkpoints)[state.mcu] = state;
        }
        if (!restart_if_due(bytes, state))
            return fail(state);
        // Counts the attempt, so an MCU that fails in its blocks is included, while a missing
        // restart marker is not.
        ++work_;
        if (!decode_mcu_blocks(bytes, state, pixels))
            return fail(state);
        ++state.mcu;
    }
    result.mcus_clean = state.mcu;
    if (state.mcu == mcus_) {
        // A copy is checked so that the caller's state stays right after the last MCU, before the
        // padding. If this check fails, mcus_clean still equals the full number of MCUs.
        ScanState end = state;
        if (!padding_and_marker(bytes, end, false, 0))
            return fail(end);
        result.at_end = true;
        result.end = end.position;
    }
    return result;
}

void ScanDecoder::keep_picture_up_to(const Bytes& bytes, const std::vector<ScanState>& checkpoints, std::size_t to)
{
    // Also guards the index below: the first MCU not yet kept must have a checkpoint.
    if (picture_kept_to_ >= std::min(to, checkpoints.size()))
        return;
    broken_ = false;
    cached_position_ = no_position;
    ScanState state = checkpoints[picture_kept_to_];
    // The order matters: the restart marker is read before the blocks, and the count advances only
    // when both succeed. If decoding stops early, picture_kept_to_ covers just the MCUs that were
    // finished.
    while (state.mcu < to && restart_if_due(bytes, state) && decode_mcu_blocks(bytes, state, Pixels::picture))
        ++state.mcu;
    picture_kept_to_ = state.mcu;
}

void ScanDecoder::picture_changed(const Bytes& bytes, const std::vector<ScanState>& checkpoints, std::size_t from,
                                  std::size_t to)
{
    // Nothing from `from` on has been decoded yet, so keep_picture_up_to will read the new bytes
    // when those pixels are wanted.
    if (from >= picture_kept_to_)
        return;
    broken_ = false;
    cached_position_ = no_position;
    ScanState state = checkpoints[from];
    // Pixels from `to` on still hold, and MCUs past picture_kept_to_ are left for later. The
    // checkpoint at `from` must already belong to the changed bytes.
    const std::size_t end = std::min(to, picture_kept_to_);
    while (state.mcu < end && restart_if_due(bytes, state) && decode_mcu_blocks(bytes, state, Pixels::picture))
        ++state.mcu;
    // The range was not finished, so the pixels from this MCU on no longer count as the picture's.
    if (state.mcu < end)
        picture_kept_to_ = state.mcu;
}

std::uint64_t ScanDecoder::edge_steps(std::size_t from, std::size_t to, std::size_t trial_from) const
{
    std::uint64_t steps = 0;
    for (const Component& component : components_)
        steps += edge_steps(component, from, to, trial_from);
    return steps;
}

// The pixels of the component's block (block_x, block_y): the last
// trial's where its MCU is `trial_from` or later, and before where the
// trial rejoined the picture.
const std::uint8_t* ScanDecoder::block_pixels(const Component& component, std::size_t block_x, std::size_t block_y,
                                              std::size_t trial_from) const
{
    // Turns block coordinates back into an MCU and a block within it. With 10 MCUs per row and 2
    // by 2 blocks in each, block (7, 4) is in MCU 4 / 2 * 10 + 7 / 2 = 23, as its block 4 % 2 * 2
    // + 7 % 2 = 1.
    const auto h = static_cast<std::size_t>(component.h);
    const auto v = static_cast<std::size_t>(component.v);
    const std::size_t mcu = block_y / v * mcus_x_ + block_x / h;
    const std::uint8_t* pixels = mcu >= trial_from && mcu < trial_end_mcu_
                                     ? component.trial_pixels.data() + (mcu - trial_first_mcu_) * component.mcu_bytes()
                                     : component.plane.get() + mcu * component.mcu_bytes();
    return pixels + (block_y % v * h + block_x % h) * 64;
}

// Each block looks only left and up, so an edge between two blocks is counted once. The neighbours
// may belong to MCUs before `from`, in the same row or the one above, so their pixels must have
// been decoded as well.
std::uint64_t ScanDecoder::edge_steps(const Component& component, std::size_t from, std::size_t to,
                                      std::size_t trial_from) const
{
    const auto h = static_cast<std::size_t>(component.h);
    const auto v = static_cast<std::size_t>(component.v);
    std::uint64_t steps = 0;
    for (std::size_t mcu = from; mcu < std::min(to, mcus_); ++mcu)
        for (std::size_t by = 0; by < v; ++by)
            for (std::size_t bx = 0; bx < h; ++bx) {
                // The way from MCU to blocks: MCU 23 in rows of 10, with h and v both 2, covers
                // block columns 6 and 7 and block rows 4 and 5.
                const std::size_t block_x = mcu % mcus_x_ * h + bx;
                const std::size_t block_y = mcu / mcus_x_ * v + by;
                const std::uint8_t* here = block_pixels(component, block_x, block_y, trial_from);
                if (block_x > 0) {  // its left column against the right column of the block to its left
                    const std::uint8_t* left = block_pixels(component, block_x - 1, block_y, trial_from);
                    for (std::size_t i = 0; i < 8; ++i)
                        steps += static_cast<std::uint64_t>(std::abs(here[i * 8] - left[i * 8 + 7]));
                }
                if (block_y > 0) {  // its top row against the bottom row of the block above
                    const std::uint8_t* above = block_pixels(component, block_x, block_y - 1, trial_from);
                    for (std::size_t i = 0; i < 8; ++i)
                        steps += static_cast<std::uint64_t>(std::abs(here[i] - above[56 + i]));
                }
            }
    return steps;
}

std::size_t ScanDecoder::mcu_at(const std::vector<ScanState>& checkpoints, std::size_t position)
{
    // The checkpoints must be in order of position, as the lookup is a binary search. An empty
    // list gives 0.
    return unit_starting_at(checkpoints, position);
}

}  // namespace kelbrin::formats::jpeg
