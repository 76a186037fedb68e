// Layer II frame layout after ISO/IEC 11172-3 (2.4.1.6, 2.4.2.6, 2.4.3.3,
// bit allocation tables B.2a-d) and ISO/IEC 13818-3 (lower sample rates).
#include "formats/mpeg/layer2_check.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>

namespace kelbrin::layer2 {

namespace {

// Reads bits most significant first; bits past the end read as zero.
class BitReader {
public:
    BitReader(const unsigned char* data, std::size_t size) : data_(data), size_(size) {}

    // At most 16 bits, taken at once from the three bytes they can span.
    unsigned bits(int count)
    {
        const std::size_t byte = position_ >> 3;
        const std::uint32_t window = byte + 2 < size_
                                         ? std::uint32_t{data_[byte]} << 16 | std::uint32_t{data_[byte + 1]} << 8 | data_[byte + 2]
                                         : byte_at(byte) << 16 | byte_at(byte + 1) << 8 | byte_at(byte + 2);
        const int skipped = static_cast<int>(position_ & 7);
        position_ += static_cast<std::size_t>(count);
        return (window >> (24 - skipped - count)) & ((1u << count) - 1);
    }
    std::size_t position() const { return position_; }

private:
    std::uint32_t byte_at(std::size_t at) const { return at < size_ ? data_[at] : 0u; }

    const unsigned char* data_;
    std::size_t size_;
    std::size_t position_ = 0;
};

// Quantizer steps by allocation index, for the kinds of subband the tables
// have (index 0: the subband is not coded).
constexpr std::uint16_t wide_low[16] = {0, 3, 7, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 16383, 32767, 65535};
constexpr std::uint16_t wide_mid[16] = {0, 3, 5, 7, 9, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 65535};
constexpr std::uint16_t wide_high[8] = {0, 3, 5, 7, 9, 15, 31, 65535};
constexpr std::uint16_t wide_top[4] = {0, 3, 5, 65535};
constexpr std::uint16_t narrow_low[16] = {0, 3, 5, 9, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 16383, 32767};
constexpr std::uint16_t narrow_high[8] = {0, 3, 5, 9, 15, 31, 63, 127};
constexpr std::uint16_t lower_rate_low[16] = {0, 3, 5, 7, 9, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 16383};
constexpr std::uint16_t lower_rate_top[4] = {0, 3, 5, 9};

struct Table {
    int subbands;
    unsigned char bits[30];
    const std::uint16_t* levels[30];
};

constexpr Table make_table(int subbands, int (*kind)(int))
{
    Table table{subbands, {}, {}};
    constexpr const std::uint16_t* by_kind[8] = {wide_low,    wide_mid,       wide_high,     wide_top,
                                                 narrow_low,  narrow_high,    lower_rate_low, lower_rate_top};
    constexpr unsigned char bits_of[8] = {4, 4, 3, 2, 4, 3, 4, 2};
    for (int sb = 0; sb < subbands; ++sb) {
        table.bits[sb] = bits_of[kind(sb)];
        table.levels[sb] = by_kind[kind(sb)];
    }
    return table;
}

// 11172-3 B.2a (27 subbands) and B.2b (30): higher bitrates per channel.
constexpr int wide_kind(int sb) { return sb < 3 ? 0 : sb < 11 ? 1 : sb < 23 ? 2 : 3; }
// B.2c (8 subbands) and B.2d (12): 32 and 48 kbit/s per channel.
constexpr int narrow_kind(int sb) { return sb < 2 ? 4 : 5; }
// 13818-3 B.1 (30 subbands): 16, 22.05 and 24 kHz.
constexpr int lower_rate_kind(int sb) { return sb < 4 ? 6 : sb < 11 ? 5 : 7; }

constexpr Table table_a = make_table(27, wide_kind);
constexpr Table table_b = make_table(30, wide_kind);
constexpr Table table_c = make_table(8, narrow_kind);
constexpr Table table_d = make_table(12, narrow_kind);
constexpr Table table_lower_rate = make_table(30, lower_rate_kind);

const Table& table_for(const FrameHeader& header)
{
    if (header.version_x10 != 10)
        return table_lower_rate;
    const int per_channel = header.bitrate_kbps / (header.mono ? 1 : 2);
    if ((header.sample_rate == 48000 && per_channel >= 56) || (per_channel >= 56 && per_channel <= 80))
        return table_a;
    if (header.sample_rate != 48000 && per_channel >= 96)
        return table_b;
    if (header.sample_rate != 32000)
        return table_c;
    return table_d;
}

int code_bits(unsigned levels)  // bits of one ungrouped sample code
{
    return std::bit_width(levels);
}

constexpr std::uint16_t crc16_bits(std::uint16_t crc, unsigned value, int count)
{
    for (int i = count - 1; i >= 0; --i) {
        const bool top = ((crc >> 15) & 1u) != ((value >> i) & 1u);
        crc = static_cast<std::uint16_t>(crc << 1);
        if (top)
            crc ^= 0x8005;
    }
    return crc;
}

// crc16_bits of each byte value, from a CRC whose top byte it is XORed into.
constexpr std::array<std::uint16_t, 256> crc16_byte_table = [] {
    std::array<std::uint16_t, 256> table{};
    for (unsigned byte = 0; byte < 256; ++byte)
        table[byte] = crc16_bits(static_cast<std::uint16_t>(byte << 8), 0, 8);
    return table;
}();

// crc16_bits over the first `bits` bits of `data` (`size` bytes; bits past
// them are zero, as BitReader reads them): whole bytes through the table.
std::uint16_t crc16_of_bits(std::uint16_t crc, const unsigned char* data, std::size_t size, std::size_t bits)
{
    const auto byte_at = [&](std::size_t at) -> unsigned { return at < size ? data[at] : 0u; };
    std::size_t at = 0;
    for (; (at + 1) * 8 <= bits; ++at)
        crc = static_cast<std::uint16_t>((crc << 8) ^ crc16_byte_table[((crc >> 8) ^ byte_at(at)) & 0xFF]);
    const int left = static_cast<int>(bits - at * 8);
    return left > 0 ? crc16_bits(crc, byte_at(at) >> (8 - left), left) : crc;
}

}  // namespace

AllocationTable allocation_table(const FrameHeader& header)
{
    const Table& table = table_for(header);
    return {table.subbands, table.bits, table.levels};
}

namespace {

// What the header says of the frame's layout.
struct Layout {
    const Table& table;
    int channels;
    int bound;  // subbands from here on share one allocation (joint stereo)
    bool protected_frame;
    std::size_t start;  // the first byte after the header and its CRC
};

Layout layout_of(const unsigned char* frame, const FrameHeader& header)
{
    const Table& table = table_for(header);
    const int mode = frame[3] >> 6;
    int bound = table.subbands;
    if (mode == 1)  // joint stereo: one allocation for both channels above the bound
        bound = std::min(table.subbands, 4 + 4 * ((frame[3] >> 4) & 3));
    const bool protected_frame = (frame[1] & 1) == 0;
    return {table, header.mono ? 1 : 2, bound, protected_frame, std::size_t{protected_frame ? 6u : 4u}};
}

// The bit allocation and the scalefactor selection of each subband and
// channel: what the CRC covers after the header.
struct Allocation {
    unsigned index[32][2] = {};
    unsigned scfsi[32][2] = {};
};

// Reads the allocation; returns the CRC-16 over header bytes 2 and 3 and
// it (the bits read, in the order read: taken from the frame's bytes).
std::uint16_t read_allocation(BitReader& reader, const unsigned char* frame, std::size_t size, const Layout& layout,
                              Allocation& allocation)
{
    const Table& table = layout.table;
    for (int sb = 0; sb < table.subbands; ++sb) {
        for (int ch = 0; ch < layout.channels; ++ch) {
            if (sb >= layout.bound && ch == 1) {
                allocation.index[sb][1] = allocation.index[sb][0];
                continue;
            }
            allocation.index[sb][ch] = reader.bits(table.bits[sb]);
        }
    }
    for (int sb = 0; sb < table.subbands; ++sb) {
        for (int ch = 0; ch < layout.channels; ++ch) {
            if (allocation.index[sb][ch] != 0)
                allocation.scfsi[sb][ch] = reader.bits(2);
        }
    }
    std::uint16_t crc = 0xffff;
    crc = crc16_bits(crc, frame[2], 8);
    crc = crc16_bits(crc, frame[3], 8);
    return crc16_of_bits(crc, frame + layout.start, size - layout.start, reader.position());
}

// Reads the scalefactors (one, two or three per coded subband, as scfsi
// says); returns the faults found in them.
int check_scalefactors(BitReader& reader, const Layout& layout, const Allocation& allocation)
{
    int faults = 0;
    for (int sb = 0; sb < layout.table.subbands; ++sb) {
        for (int ch = 0; ch < layout.channels; ++ch) {
            if (allocation.index[sb][ch] == 0)
                continue;
            const unsigned scfsi = allocation.scfsi[sb][ch];
            const int count = scfsi == 0 ? 3 : scfsi == 2 ? 1 : 2;
            for (int i = 0; i < count; ++i)
                if (reader.bits(6) == 63)
                    faults |= scalefactor_63;
        }
    }
    return faults;
}

// A sample code's distance from the middle of its quantizer's steps, as a
// share of half its range (0 to 1).
double spread_of(unsigned code, unsigned levels)
{
    const double middle = (levels - 1) / 2.0;
    return std::abs(static_cast<double>(code) - middle) / middle;
}

// The samples one transmitted scalefactor scales (12, 24 or 36 of a
// subband and channel, as scfsi shares it).
struct Scaled {
    double squares = 0;  // of each sample's spread_of
    double peak = 0;
    int count = 0;
};

// Which of a subband's transmitted scalefactors scales `part` (of 12).
int scalefactor_of(unsigned scfsi, int part)
{
    const int third = part / 4;
    switch (scfsi) {
    case 0: return third;
    case 1: return third < 2 ? 0 : 1;
    case 2: return 0;
    default: return third < 1 ? 0 : 1;
    }
}

// A peak this far under full scale is more than a scalefactor step below
// it (2^(-1/3) is 0.794), allowing for the quantizer's rounding.
constexpr double least_held_peak = 0.79;
// Keeps a scalefactor whose samples are all zero from costing without bound.
constexpr double least_mean_square = 1e-4;
// The lowest subbands change slowly enough from sample to sample that each
// predicts the next in part (bits read out of place do not).
constexpr int predicted_subbands = 6;

// What predicting each sample of a subband from the one before it (by the
// factor that fits them best) saves of their mean square, as a
// log-likelihood: 0 where it saves nothing, negative where it does.
double prediction_gain(const double (&samples)[2][36], const bool (&coded)[2])
{
    double cross = 0, before = 0, after = 0, count = 0;
    for (int ch = 0; ch < 2; ++ch) {
        for (int t = 1; coded[ch] && t < 36; ++t) {
            cross += samples[ch][t] * samples[ch][t - 1];
            before += samples[ch][t - 1] * samples[ch][t - 1];
            after += samples[ch][t] * samples[ch][t];
            ++count;
        }
    }
    if (count == 0 || after == 0)
        return 0;
    const double left = after - cross * cross / (before + 1e-9);
    return count / 2 * (std::log(left / count + least_mean_square) - std::log(after / count + least_mean_square));
}

// Reads the sample codes of the 12 parts (three samples each, grouped in
// one code where the quantizer has 3, 5 or 9 steps); returns the faults found
// and, if `check` is given, weighs the samples into its sample_cost and
// unheld_peaks.
int check_samples(BitReader& reader, const Layout& layout, const Allocation& allocation, FrameCheck* check)
{
    int faults = 0;
    Scaled scaled[32][2][3] = {};
    double low[predicted_subbands][2][36];  // in time order, from -1 to 1
    bool low_coded[predicted_subbands][2] = {};
    const auto add = [&](int sb, int ch, int part, int i, unsigned code, unsigned levels) {
        Scaled& s = scaled[sb][ch][scalefactor_of(allocation.scfsi[sb][ch], part)];
        const double spread = spread_of(code, levels);
        s.squares += spread * spread;
        s.peak = std::max(s.peak, spread);
        ++s.count;
        if (sb < predicted_subbands) {
            low[sb][ch][part * 3 + i] = 2.0 * code / (levels - 1) - 1;
            low_coded[sb][ch] = true;
        }
    };
    for (int part = 0; part < 12; ++part) {
        for (int sb = 0; sb < layout.table.subbands; ++sb) {
            for (int ch = 0; ch < (sb < layout.bound ? layout.channels : 1); ++ch) {
                const unsigned levels = layout.table.levels[sb][allocation.index[sb][ch]];
                if (levels == 0)
                    continue;
                if (levels == 3 || levels == 5 || levels == 9) {
                    const int bits = levels == 3 ? 5 : levels == 5 ? 7 : 10;
                    unsigned code = reader.bits(bits);
                    if (code >= levels * levels * levels)
                        faults |= group_out_of_range;
                    for (int i = 0; check && i < 3; ++i, code /= levels)
                        add(sb, ch, part, i, code % levels, levels);
                } else {
                    const int bits = code_bits(levels);
                    for (int i = 0; i < 3; ++i) {
                        const unsigned code = reader.bits(bits);
                        if (code == (1u << bits) - 1)
                            faults |= all_ones_code;
                        if (check)
                            add(sb, ch, part, i, code, levels);
                    }
                }
            }
        }
    }
    if (!check)
        return faults;
    for (int sb = 0; sb < layout.table.subbands; ++sb) {
        for (int ch = 0; ch < layout.channels; ++ch) {
            for (const Scaled& s : scaled[sb][ch]) {
                if (s.count == 0)
                    continue;
                check->sample_cost += s.count / 2.0 * std::log(s.squares / s.count + least_mean_square);
                // Above the bound one code serves both channels' scalefactors.
                check->unheld_peaks += sb < layout.bound && s.peak < least_held_peak;
            }
        }
    }
    for (int sb = 0; sb < std::min(predicted_subbands, layout.table.subbands); ++sb)
        check->sample_cost += prediction_gain(low[sb], low_coded[sb]);
    return faults;
}

}  // namespace

// As a decoder reads the frame: the allocation (checked against the CRC),
// the scalefactors, the samples; then whether they fit in the frame.
FrameCheck check_frame(const unsigned char* frame, std::size_t size, const FrameHeader& header, Depth depth)
{
    FrameCheck check;
    const Layout layout = layout_of(frame, header);
    if (size < layout.start) {
        check.faults |= too_long;
        return check;
    }
    BitReader reader(frame + layout.start, size - layout.start);
    Allocation allocation;
    const std::uint16_t crc = read_allocation(reader, frame, size, layout, allocation);
    if (layout.protected_frame && crc != ((frame[4] << 8) | frame[5]))
        check.faults |= crc_mismatch;
    check.faults |= check_scalefactors(reader, layout, allocation);
    if (depth == Depth::scalefactors)
        return check;
    check.faults |= check_samples(reader, layout, allocation, depth == Depth::spread ? &check : nullptr);
    check.audio_bits = layout.start * 8 + reader.position();
    if (check.audio_bits > size * 8)
        check.faults |= too_long;
    return check;
}

}  // namespace kelbrin::layer2
