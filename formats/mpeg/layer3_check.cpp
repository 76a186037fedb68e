// Layer III side information and Huffman data layout after ISO/IEC 11172-3
// (2.4.1.7, 2.4.2.7, 2.4.3.4) and ISO/IEC 13818-3 (lower sample rates).
#include "formats/mpeg/layer3_check.h"

#include "formats/mpeg/layer3_huffman.h"
#include "formats/mpeg/layer3_tables.h"

#include <algorithm>
#include <optional>

namespace kelbrin::layer3 {

namespace {

// MPEG 1 packs two scalefactor widths into a 4-bit scalefac_compress: slen1 for the lower bands
// and slen2 for the upper ones. Value 12, for example, means 3 and 2 bits.
constexpr int slen1_of[16] = {0, 0, 0, 0, 3, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4};
constexpr int slen2_of[16] = {0, 1, 2, 3, 0, 1, 2, 3, 1, 2, 3, 1, 2, 3, 2, 3};

// Scalefactor bands per partition, ISO/IEC 13818-3 Table 2.4.3.4: by
// [scalefac_compress row][long, short, mixed][partition].
constexpr int bands_per_partition[6][3][4] = {
    {{6, 5, 5, 5}, {9, 9, 9, 9}, {6, 9, 9, 9}},
    {{6, 5, 7, 3}, {9, 9, 12, 6}, {6, 9, 12, 6}},
    {{11, 10, 0, 0}, {18, 18, 0, 0}, {15, 18, 0, 0}},
    {{7, 7, 7, 0}, {12, 12, 12, 0}, {6, 15, 12, 0}},
    {{6, 6, 6, 3}, {12, 9, 9, 6}, {6, 12, 9, 6}},
    {{8, 8, 5, 0}, {15, 12, 9, 0}, {6, 18, 9, 0}},
};

// MPEG 2 and 2.5 pack up to four widths into the 9-bit scalefac_compress. Its value range picks
// both the way to unpack them and the row of bands_per_partition; the block type picks the column.
// The result is the sum of bands times width over the four partitions.
int lower_rate_scalefactor_bits(const SideInfo& side, const GranuleInfo& g, int channel)
{
    int slen[4] = {};
    int row = 0;
    // The right channel of an intensity stereo frame has its own ranges, applied to the value
    // without its lowest bit (0 to 255).
    if (side.intensity_stereo && channel == 1) {
        int sfc = g.scalefac_compress >> 1;
        if (sfc < 180) {
            // Mixed-radix digits: 100 gives 100 / 36 = 2, and the remaining 28 gives 4 and 4.
            slen[0] = sfc / 36;
            slen[1] = (sfc % 36) / 6;
            slen[2] = (sfc % 36) % 6;
            row = 3;
        } else if (sfc < 244) {
            sfc -= 180;
            slen[0] = (sfc & 63) >> 4;
            slen[1] = (sfc & 15) >> 2;
            slen[2] = sfc & 3;
            row = 4;
        } else {
            sfc -= 244;
            slen[0] = sfc / 3;
            slen[1] = sfc % 3;
            row = 5;
        }
    } else {
        // For example, 222 is 13 * 16 + 14, which gives widths 2, 3, 3 and 2. Long blocks then
        // take 6 * 2 + 5 * 3 + 5 * 3 + 5 * 2 = 52 bits.
        int sfc = g.scalefac_compress;
        if (sfc < 400) {
            slen[0] = (sfc >> 4) / 5;
            slen[1] = (sfc >> 4) % 5;
            slen[2] = (sfc & 15) >> 2;
            slen[3] = sfc & 3;
            row = 0;
        } else if (sfc < 500) {
            sfc -= 400;
            slen[0] = (sfc >> 2) / 5;
            slen[1] = (sfc >> 2) % 5;
            slen[2] = sfc & 3;
            row = 1;
        } else {
            // Values 500 to 511 become 0 to 11, so the first width is at most 3 and the second at
            // most 2. The last two partitions are empty in this row.
            sfc -= 500;
            slen[0] = sfc / 3;
            slen[1] = sfc % 3;
            row = 2;
        }
    }
    const int kind = g.window_switching && g.block_type == 2 ? (g.mixed_block ? 2 : 1) : 0;
    int bits = 0;
    for (int i = 0; i < 4; ++i)
        bits += bands_per_partition[row][kind][i] * slen[i];
    return bits;
}

}  // namespace

// Counts scalefactors and Huffman data together, as part2_3_length does, over the granules and
// channels the frame really has.
int SideInfo::total_bits() const
{
    int bits = 0;
    for (int gr = 0; gr < granules; ++gr)
        for (int ch = 0; ch < channels; ++ch)
            bits += granule[gr][ch].part2_3_length;
    return bits;
}

bool is_protected(const unsigned char* frame)
{
    // The bit is inverted: 0 means that a 2-byte CRC follows the header.
    return (frame[1] & 1) == 0;
}

// Only unpacks the fields and fails only when the frame is too short for them. Whether their
// values are permitted is left to side_info_allowed, so a caller that goes on to decode should ask
// that too.
std::optional<SideInfo> parse_side_info(const unsigned char* frame, std::size_t frame_length,
                                        const FrameHeader& header)
{
    SideInfo side;
    side.mpeg1 = header.version_x10 == 10;
    side.channels = header.mono ? 1 : 2;
    side.granules = side.mpeg1 ? 2 : 1;
    side.sample_rate = header.sample_rate;
    const int mode = frame[3] >> 6;
    // The mode extension has this meaning only in joint stereo (mode 1); in other modes its bits
    // are ignored.
    side.intensity_stereo = mode == 1 && ((frame[3] >> 4) & 1);
    // These sizes match the reads below exactly. MPEG 1 stereo takes 9 + 3 + 8 bits and four
    // granule entries of 59, which makes 256 bits or 32 bytes.
    const std::size_t side_bytes = side.mpeg1 ? (header.mono ? 17 : 32) : (header.mono ? 9 : 17);
    const std::size_t start = 4 + (is_protected(frame) ? 2 : 0);
    side.main_data_offset = start + side_bytes;
    if (side.main_data_offset > frame_length)
        return std::nullopt;

    BitReader reader(frame + start, side_bytes);
    side.main_data_begin = reader.bits(side.mpeg1 ? 9 : 8);
    // The private bits differ in number with version and channels; skipping a wrong count would
    // shift each field after them.
    reader.skip(side.mpeg1 ? (header.mono ? 5 : 3) : (header.mono ? 1 : 2));
    if (side.mpeg1)
        for (int ch = 0; ch < side.channels; ++ch)
            side.scfsi[ch] = reader.bits(4);
    for (int gr = 0; gr < side.granules; ++gr) {
        for (int ch = 0; ch < side.channels; ++ch) {
            GranuleInfo& g = side.granule[gr][ch];
            g.part2_3_length = reader.bits(12);
            g.big_values = reader.bits(9);
            reader.skip(8);  // global_gain
            g.scalefac_compress = reader.bits(side.mpeg1 ? 4 : 9);
            g.window_switching = reader.bit();
            // Both branches take 22 bits, so the fields after them stay in place whichever is
            // taken.
            if (g.window_switching) {
                g.block_type = reader.bits(2);
                g.mixed_block = reader.bit();
                g.table_select[0] = reader.bits(5);
                g.table_select[1] = reader.bits(5);
                reader.skip(9);  // subblock_gain
                // These counts are implied, not read from the stream. regions_of handles window
                // switching in a branch of its own and does not use them.
                g.region0_count = g.block_type == 2 && !g.mixed_block ? 8 : 7;
                g.region1_count = 36;
            } else {
                for (int& table : g.table_select)
                    table = reader.bits(5);
                g.region0_count = reader.bits(4);
                g.region1_count = reader.bits(3);
            }
            reader.skip(side.mpeg1 ? 2 : 1);  // preflag, scalefac_scale
            g.count1_table_b = reader.bit();
        }
    }
    return side;
}

namespace {

struct Regions {
    int region1 = 0;
    int region2 = 0;
    int big_end = 0;
};

Regions regions_of(const SideInfo& side, const GranuleInfo& g)
{
    Regions regions;
    // A big value is a pair of lines. The cap keeps a count above 288 from reaching past the 576
    // lines of a granule.
    regions.big_end = std::min(2 * g.big_values, 576);
    const std::uint16_t* bands = long_band_starts(side.sample_rate);
    if (g.window_switching) {
        // With window switching there are only two regions, so region 2 is pushed to the end and
        // comes out empty after the clamp below.
        regions.region1 = g.block_type == 2 && !g.mixed_block ? short_block_region1_start(side.sample_rate)
                                                               : (bands ? bands[8] : 576);
        regions.region2 = 576;
    } else {
        // Both counts are stored one too low: 7 and 3 mean 8 and 4 bands, so the regions start at
        // bands[8] and bands[12]. Sums can reach 24, hence the limit to 22. Without a band table
        // for the rate, region 0 takes all the big values.
        regions.region1 = bands ? bands[std::min(g.region0_count + 1, 22)] : 576;
        regions.region2 = bands ? bands[std::min(g.region0_count + g.region1_count + 2, 22)] : 576;
    }
    // region1 is limited first because std::clamp needs its lower bound to be no higher than its
    // upper one.
    regions.region1 = std::min(regions.region1, regions.big_end);
    regions.region2 = std::clamp(regions.region2, regions.region1, regions.big_end);
    return regions;
}

}  // namespace

// Checks the fields that parse_side_info accepts unseen. A table number matters only where its
// region has lines, since an empty region's table is never used.
bool side_info_allowed(const SideInfo& side)
{
    for (int gr = 0; gr < side.granules; ++gr) {
        for (int ch = 0; ch < side.channels; ++ch) {
            const GranuleInfo& g = side.granule[gr][ch];
            if (g.big_values > 288)
                return false;
            // Block type 0 is the normal window, which a granule signals by leaving window
            // switching off; the combination is reserved.
            if (g.window_switching && g.block_type == 0)
                return false;
            const Regions regions = regions_of(side, g);
            const int starts[4] = {0, regions.region1, regions.region2, regions.big_end};
            for (int region = 0; region < 3; ++region)
                if (starts[region + 1] > starts[region] && !pair_table_exists(g.table_select[region]))
                    return false;
        }
    }
    return true;
}

// The length of the scalefactors follows from the side information alone, so check_granule can
// jump over them without decoding any.
int scalefactor_bits(const SideInfo& side, int granule, int channel)
{
    const GranuleInfo& g = side.granule[granule][channel];
    if (!side.mpeg1)
        return lower_rate_scalefactor_bits(side, g, channel);
    const int slen1 = slen1_of[g.scalefac_compress & 15];
    const int slen2 = slen2_of[g.scalefac_compress & 15];
    // Short blocks have three windows per band: 6 bands at slen1 and 6 at slen2 make 18 each. A
    // mixed block replaces the first three short bands with 8 long ones, so 8 + 3 * 3 = 17. scfsi
    // plays no part here.
    if (g.window_switching && g.block_type == 2)
        return (g.mixed_block ? 17 : 18) * slen1 + 18 * slen2;
    if (granule == 0)
        return 11 * slen1 + 10 * slen2;
    // Granule 1 leaves out the groups of bands that scfsi says it shares.
    constexpr int group_bands[4] = {6, 5, 5, 5};
    // The highest scfsi bit belongs to the first group. With widths 3 and 2 and scfsi 8, the first
    // 6 bands are left out: 5 * 3 + 5 * 2 + 5 * 2 = 35 bits instead of 53.
    int bits = 0;
    for (int group = 0; group < 4; ++group)
        if (!((side.scfsi[channel] >> (3 - group)) & 1))
            bits += group_bands[group] * (group < 2 ? slen1 : slen2);
    return bits;
}

namespace {

// The largest value table `index` codes: 0 for table 0, 15 plus its
// linbits' range for the tables with linbits.
int largest_value(int index)
{
    // Entries 4 and 14 only fill the places of numbers that have no table.
    constexpr int up_to_15[16] = {0, 1, 2, 2, 0, 3, 3, 5, 5, 5, 7, 7, 7, 15, 0, 15};
    if (index < 16)
        return up_to_15[index];
    // With 4 linbits, for instance, the limit is 15 + 16 - 1 = 30.
    return 15 + (1 << pair_table(index).linbits) - 1;
}

// Whether a smaller table of the same kind would code values up to `largest`.
bool smaller_table_fits(int index, int largest)
{
    // The limit must be strictly lower, so tables that differ only in their codes do not count as
    // smaller. Table 9 with nothing above 3 gives true, because table 5 reaches 3; table 6 with
    // the same values gives false.
    if (index < 16) {
        for (const int smaller : {0, 1, 2, 5, 7, 10, 13})  // one table of each size
            if (largest_value(smaller) < largest_value(index) && largest_value(smaller) >= largest)
                return true;
        return false;
    }
    // Values up to 15 need no linbits at all, so a table below 16 would do.
    if (largest <= 15)
        return true;
    // Tables 16 to 23 share one set of codes and 24 to 31 another, differing only in linbits. Only
    // tables of the same set are compared.
    const int first = index < 24 ? 16 : 24;
    for (int smaller = first; smaller < index; ++smaller)
        if (largest_value(smaller) >= largest)
            return true;
    return false;
}

// What the big values of a granule showed, for the encoder habits.
struct BigValues {
    int line = 0;         // the first line after them
    int largest[3] = {};  // by region
    int last_big = 0;     // of the last four values, those above 1 (a bit each)
};

// What the count1 quads showed, for the encoder habits.
struct Count1 {
    int quads = 0;
    // One bit per value, the first line's in the highest place; 0 means four zeros.
    int last_quad = 0;
    int bits_with_a = 0;  // what table A would have taken for them
};

// The pairs of one region, its Huffman table `table_index`, up to line
// `region_end`. False when they run past `end`.
inline bool read_region(BitReader& reader, std::uint64_t end, int table_index, int region, int region_end,
                        std::uint16_t* magnitudes, BigValues& big)
{
    // Two zeros still enter the window of last values for each pair. Nothing is written to
    // magnitudes here, so these lines keep what the caller had put there.
    if (table_index == 0) {  // zeros, coded in no bits
        for (; big.line < region_end; big.line += 2)
            big.last_big = (big.last_big << 2) & 15;
        return true;
    }
    // Needs a table that exists: read_big_values sorts out the others before calling, as the
    // decoder pointer is dereferenced unchecked.
    const PairTable table = pair_table(table_index);
    const HuffmanTable& decoder = *pair_decoder(table_index);
    while (big.line < region_end) {
        big.line += 2;
        const int xy = decoder.decode(reader);
        const int pair[2] = {xy >> 4, xy & 15};
        for (int k = 0; k < 2; ++k) {
            const int value = pair[k];
            int magnitude = value;
            // 15 is an escape only in tables with linbits; elsewhere it is the value itself. With
            // 4 linbits reading 9, the magnitude is 24. The linbits stand before the sign bit, so
            // they must be read before it is skipped.
            if (value == 15 && table.linbits > 0)
                magnitude += static_cast<int>(reader.bits(table.linbits));
            reader.skip(value != 0 ? 1 : 0);  // its sign, if not zero (without a branch: zeros come unpredictably)
            big.largest[region] = std::max(big.largest[region], magnitude);
            if (magnitudes)
                magnitudes[big.line - 2 + k] = static_cast<std::uint16_t>(magnitude);
            // A sliding window of four bits: it is 0 exactly when none of the last four values was
            // above 1.
            big.last_big = ((big.last_big << 1) | (magnitude > 1 ? 1 : 0)) & 15;
        }
        // Tested once per pair, so the reader can be past the end by part of one pair when the
        // overrun is noticed.
        if (reader.position() > end)
            return false;
    }
    return true;
}

// The big values, region by region, so that each region's table is looked
// up once. Returns the overrun, if they run past `end`.
inline std::optional<GranuleCheck> read_big_values(BitReader& reader, std::uint64_t end, const GranuleInfo& g,
                                                   const Regions& regions, std::uint16_t* magnitudes, BigValues& big)
{
    const int region_ends[3] = {regions.region1, regions.region2, regions.big_end};
    for (int region = 0; region < 3; ++region) {
        // An empty region is passed over before its table number is looked at, the same rule
        // side_info_allowed follows.
        if (big.line >= region_ends[region])
            continue;
        const int table_index = g.table_select[region];
        // Nothing can be decoded without a table, so this ends the granule as an overrun of 0
        // bits, which tells it from a measured one.
        if (!pair_table_exists(table_index))
            return GranuleCheck{GranuleEnd::big_values_overrun, 0};
        if (!read_region(reader, end, table_index, region, region_ends[region], magnitudes, big))
            return GranuleCheck{GranuleEnd::big_values_overrun, static_cast<int>(reader.position() - end)};
    }
    return std::nullopt;
}

// The count1 quads from `line` until the granule's bits or its 576 lines
// run out; the last quad may cross `end`, which the caller judges.
inline Count1 read_count1(BitReader& reader, std::uint64_t end, const GranuleInfo& g, int line,
                          std::uint16_t* magnitudes)
{
    Count1 count1;
    const HuffmanTable& quad_decoder = quad_decoder_a();
    const CodeWord* quad_codes = quad_table_a();
    // Whole quads only, and none at all if the big values used up the bits or left fewer than four
    // lines.
    while (line + 4 <= 576 && reader.position() < end) {
        // Table B has plain 4-bit codes with each bit inverted: 1111 stands for four zeros, and
        // 0110 gives 15 - 6 = 9, or 1001.
        const int quad = g.count1_table_b ? 15 - reader.bits(4) : quad_decoder.decode(reader);
        // A sign bit per value that is not zero (a table: std::popcount is a
        // call on CPUs without the instruction).
        static constexpr std::uint8_t ones[16] = {0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4};
        reader.skip(ones[quad & 15]);
        if (magnitudes)
            for (int k = 0; k < 4; ++k)
                magnitudes[line + k] = static_cast<std::uint16_t>((quad >> (3 - k)) & 1);
        line += 4;
        ++count1.quads;
        count1.last_quad = quad;
        // Sign bits are left out on purpose, since they cost the same with either table; the
        // comparison is with 4 bits per quad for table B.
        count1.bits_with_a += quad_codes[quad].length;
    }
    return count1;
}

// The EncoderHabits a granule that decoded well does not follow.
inline int habits_broken(const GranuleInfo& g, const Regions& regions, const BigValues& big, const Count1& count1)
{
    // These are signs of how an encoder chooses, not format rules, so they are gathered as bits
    // apart from how the granule ended.
    int unusual = 0;
    const int starts[4] = {0, regions.region1, regions.region2, regions.big_end};
    for (int region = 0; region < 3; ++region)
        if (starts[region + 1] > starts[region] && smaller_table_fits(g.table_select[region], big.largest[region]))
            unusual |= smallest_table;
    // Four last values that are all 0 or 1 would have fitted in a count1 quad. Fewer than four
    // lines would leave the window partly unfilled, hence the first condition.
    if (regions.big_end >= 4 && big.last_big == 0)
        unusual |= big_values_end_big;
    // A closing quad of zeros spends bits on lines that would be zero without it.
    if (count1.quads > 0 && count1.last_quad == 0)
        unusual |= last_quad_not_zero;
    // Only a strictly dearer choice counts. For 10 quads, table B takes 40 bits: it is unusual if
    // table A needs 38, but not if both need 40.
    if (count1.quads > 0 &&
        (g.count1_table_b ? 4 * count1.quads > count1.bits_with_a : count1.bits_with_a > 4 * count1.quads))
        unusual |= cheaper_count1_table;
    return unusual;
}

}  // namespace

// As a decoder reads a granule: the scalefactors (only their length), the
// big values, the count1 quads; then whether they filled part2_3_length
// exactly and how the encoder chose its tables.
GranuleCheck check_granule(const unsigned char* data, std::size_t size, std::uint64_t start, const SideInfo& side,
                           int granule, int channel, std::uint16_t* magnitudes)
{
    const GranuleInfo& g = side.granule[granule][channel];
    const int part2 = scalefactor_bits(side, granule, channel);
    // The scalefactors are part of part2_3_length, so they alone can break it. Stopping here also
    // keeps the reader from starting beyond the end.
    if (part2 > g.part2_3_length)
        return {GranuleEnd::scalefactors_overrun, part2 - g.part2_3_length};
    // Positions are in bits from the start of data. With start 0, a length of 1000 and 52
    // scalefactor bits, Huffman decoding runs from 52 to 1000.
    const std::uint64_t end = start + static_cast<std::uint64_t>(g.part2_3_length);
    BitReader reader(data, size, start + static_cast<std::uint64_t>(part2));
    const Regions regions = regions_of(side, g);

    BigValues big;
    if (const std::optional<GranuleCheck> overrun = read_big_values(reader, end, g, regions, magnitudes, big))
        return *overrun;
    // Takes over at the line and the bit where the big values stopped, so it depends on their
    // having been read without an overrun.
    const Count1 count1 = read_count1(reader, end, g, big.line, magnitudes);
    if (reader.position() > end)
        return {GranuleEnd::count1_overrun, static_cast<int>(reader.position() - end)};

    GranuleCheck check;
    // Bits are left only when the lines ran out first. An exact fit keeps the default result.
    if (reader.position() < end)
        check = {GranuleEnd::stuffed, static_cast<int>(end - reader.position())};
    // Set after the assignment above, which replaces the whole result and would wipe it out.
    check.unusual = habits_broken(g, regions, big, count1);
    return check;
}

namespace {

// Highest bit first with polynomial 0x8005. The running value is passed in and returned, so ranges
// that do not touch can be chained.
std::uint16_t crc16(std::uint16_t crc, const unsigned char* data, std::size_t size)
{
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= static_cast<std::uint16_t>(data[i] << 8);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<std::uint16_t>(crc & 0x8000 ? (crc << 1) ^ 0x8005 : crc << 1);
    }
    return crc;
}

}  // namespace

bool crc_matches(const unsigned char* frame, std::size_t frame_length, const FrameHeader& header)
{
    // A frame without a CRC has nothing to contradict, so it counts as matching.
    if (!is_protected(frame))
        return true;
    const bool mpeg1 = header.version_x10 == 10;
    const std::size_t side_bytes = mpeg1 ? (header.mono ? 17 : 32) : (header.mono ? 9 : 17);
    // 6 is the 4-byte header and the CRC. A frame too short for its side information cannot be
    // checked and counts as a mismatch.
    if (6 + side_bytes > frame_length)
        return false;
    // The sum covers the last two header bytes and the side information, stepping over the stored
    // CRC in bytes 4 and 5. Main data is not covered, so a match says nothing about it.
    std::uint16_t crc = crc16(0xFFFF, frame + 2, 2);
    crc = crc16(crc, frame + 6, side_bytes);
    return crc == ((frame[4] << 8) | frame[5]);
}

}  // namespace kelbrin::layer3
