/*
 * Inflates raw deflate data from any block's start and keeps, beside each output byte, the
 * distance it was copied from. One loop reads a block's header bits and hands the block to a
 * decoder; its three block kinds draw on one shared bit reader and append to one shared result,
 * whose output so far also serves as history for later copies. Blocks must therefore be decoded in
 * order, and the reader carries leftover bits from one to the next. Anything malformed, too long
 * or over budget gives up the whole result, so a caller never sees a partial one.
 */
#include "formats/common/traced_inflate.h"

#include <array>

namespace kelbrin::formats {

namespace {

// The farthest a deflate copy can reach: the last distance code gives 24577 plus 13 extra bits, at
// most 24577 + 8191 = 32768. Older bytes cannot matter.
constexpr std::size_t max_window = 32768;

// The data's bits, least significant first, after the unused bits of the
// byte before.
class BitReader {
public:
    // Seeds the buffer with the high bits of the byte before `pos`. With last_byte 0xB4 (10110100)
    // and 3 unused bits, 0xB4 >> 5 leaves 101. Zero unused bits means starting on a byte boundary.
    BitReader(std::span<const unsigned char> data, std::size_t pos, unsigned unused_bits, unsigned char last_byte)
        : data_(data), next_(pos), start_(pos), first_last_(last_byte)
    {
        if (unused_bits > 0 && unused_bits < 8) {
            buffer_ = static_cast<std::uint64_t>(last_byte) >> (8 - unused_bits);
            count_ = unused_bits;
        }
    }

    // At least `n` bits held, or as many as are left (false).
    bool fill(unsigned n)
    {
        // Loads whole bytes above the bits already held. Callers ask for 16 bits at most, so no
        // more than 23 are held and the 64-bit buffer cannot overflow.
        while (count_ < n && next_ < data_.size()) {
            buffer_ |= static_cast<std::uint64_t>(data_[next_++]) << count_;
            count_ += 8;
        }
        return count_ >= n;
    }
    std::optional<unsigned> take(unsigned n)
    {
        if (!fill(n))
            return std::nullopt;
        // For n = 0 the mask is 0 and nothing is consumed, so codes without extra bits need no
        // special case.
        const auto value = static_cast<unsigned>(buffer_ & ((std::uint64_t{1} << n) - 1));
        drop(n);
        return value;
    }
    std::uint64_t peek() const { return buffer_; }
    unsigned held() const { return count_; }
    // `n` must not exceed count_, which is unsigned and would wrap; take() and decode() check this
    // first.
    void drop(unsigned n)
    {
        buffer_ >>= n;
        count_ -= n;
    }
    // Bytes are loaded whole, so count_ % 8 is what remains of the byte partly used.
    void to_byte() { drop(count_ % 8); }
    std::size_t bytes_taken() const { return next_ - start_; }

    // Where zlib stands here: whole bytes not used given back.
    TracedBlockEnd place(std::size_t produced) const
    {
        // Decoding may have loaded bytes ahead. With next_ 100 and 19 bits held, two whole bytes
        // go back: pos is 98, 3 bits are unused, and they belong to data_[97]. If nothing past the
        // start is used up, that byte is the one passed in.
        const std::size_t pos = next_ - count_ / 8;
        return {.pos = pos,
                .unused_bits = count_ % 8,
                .last_byte = pos > start_ ? data_[pos - 1] : first_last_,
                .produced = produced};
    }

private:
    std::span<const unsigned char> data_;
    std::size_t next_;
    std::size_t start_;
    unsigned char first_last_;
    std::uint64_t buffer_ = 0;
    unsigned count_ = 0;
};

// A canonical Huffman code as a table of 2^bits entries: symbol << 4 | length (0: no code).
struct Huffman {
    std::vector<std::uint16_t> table;
    unsigned bits = 0;

    // Turns code lengths into the lookup table. A code that leaves room is accepted: its
    // unassigned entries stay 0 and decode() refuses them. All lengths zero also succeeds, with
    // bits 0, which lets a block of literals alone go without distance codes.
    bool build(std::span<const unsigned char> lengths)
    {
        std::array<unsigned, 16> count{};
        for (const unsigned char length : lengths)
            ++count[length];
        // Symbols of length 0 have no code; counting them would shift the first code of every
        // length.
        count[0] = 0;
        bits = 0;
        for (unsigned length = 1; length < 16; ++length)
            if (count[length] > 0)
                bits = length;
        // Over-subscribed: more codes than the lengths leave room for.
        long room = 1;
        for (unsigned length = 1; length < 16; ++length) {
            room = room * 2 - count[length];
            if (room < 0)
                return false;
        }
        table.assign(std::size_t{1} << bits, 0);
        std::array<unsigned, 16> next{};
        // First code of each length. Lengths {2, 1, 3, 3} give 0 for length 1, binary 10 for
        // length 2 and 110 for length 3, so the symbols get 10, 0, 110 and 111.
        for (unsigned length = 1, code = 0; length < 16; ++length) {
            code = (code + count[length - 1]) << 1;
            next[length] = code;
        }
        for (std::size_t symbol = 0; symbol < lengths.size(); ++symbol) {
            const unsigned length = lengths[symbol];
            if (length == 0)
                continue;
            const unsigned code = next[length]++;
            // Huffman codes are packed from their top bit, but the reader holds the earliest bit
            // lowest, so the index is the code reversed.
            unsigned reversed = 0;
            for (unsigned b = 0; b < length; ++b)
                reversed |= ((code >> b) & 1u) << (length - 1 - b);
            // Every index whose low bits match gets the entry, whatever follows the code. In a
            // 3-bit table, code 10 reversed is 01, filling entries 1 and 5.
            for (std::size_t i = reversed; i < table.size(); i += std::size_t{1} << length)
                table[i] = static_cast<std::uint16_t>(symbol << 4 | length);
        }
        return true;
    }

    std::optional<unsigned> decode(BitReader& in) const
    {
        if (bits == 0)
            return std::nullopt;
        // A short fill is no error here: the last code of the data may be shorter than `bits`.
        // Missing bits read as zero, and the check of length against held() refuses a match that
        // relied on them.
        in.fill(bits);
        const std::uint16_t entry = table[in.peek() & ((std::uint64_t{1} << bits) - 1)];
        const unsigned length = entry & 15;
        if (length == 0 || length > in.held())
            return std::nullopt;
        in.drop(length);
        return entry >> 4;
    }
};

// Indexed by symbol - 257; the extra bits are added to the base. Symbol 266 is index 9: base 13
// with one extra bit, so 13 or 14.
constexpr std::array<std::uint16_t, 29> length_base = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                                       31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<std::uint8_t, 29> length_extra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint16_t, 30> distance_base = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                                         33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                                         1025, 1537, 2049, 3073, 4097, 6145,  8193,  12289, 16385, 24577};
constexpr std::array<std::uint8_t, 30> distance_extra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                                         6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

class Decoder {
public:
    Decoder(BitReader& in, TracedInflate& out, std::size_t max_output)
        : in_(in), out_(out), max_output_(max_output)
    {
    }

    bool stored()
    {
        // A stored block's length starts on a byte boundary, so the rest of the header's byte is
        // skipped.
        in_.to_byte();
        const auto length = in_.take(16);
        const auto complement = in_.take(16);
        if (!length || !complement || (*length ^ 0xFFFFu) != *complement)
            return false;
        for (unsigned i = 0; i < *length; ++i) {
            const auto byte = in_.take(8);
            if (!byte || !literal(static_cast<unsigned char>(*byte)))
                return false;
        }
        return true;
    }

    bool fixed()
    {
        std::array<unsigned char, 288> lengths{};
        // Symbols 286 and 287 get codes because the fixed code is built over all 288; codes()
        // refuses them if they occur.
        for (std::size_t s = 0; s < lengths.size(); ++s)
            lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
        std::array<unsigned char, 30> distances{};
        distances.fill(5);
        Huffman literal_code, distance_code;
        return literal_code.build(lengths) && distance_code.build(distances) && codes(literal_code, distance_code);
    }

    bool dynamic()
    {
        const auto literals = in_.take(5), distances = in_.take(5), code_lengths = in_.take(4);
        // Five bits could announce up to 288 literal and 32 distance lengths, more than there are
        // usable symbols.
        if (!literals || !distances || !code_lengths || *literals + 257 > 286 || *distances + 1 > 30)
            return false;
        // The order in which the lengths arrive. Only the first 4 to 19 are sent; the rest stay 0.
        static constexpr std::array<unsigned char, 19> order = {16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                                11, 4,  12, 3, 13, 2, 14, 1, 15};
        std::array<unsigned char, 19> code_length_lengths{};
        for (unsigned i = 0; i < *code_lengths + 4; ++i) {
            const auto length = in_.take(3);
            if (!length)
                return false;
            code_length_lengths[order[i]] = static_cast<unsigned char>(*length);
        }
        Huffman code_length_code;
        if (!code_length_code.build(code_length_lengths))
            return false;
        // Both codes' lengths form one run, so a repeat may cross from the literals into the
        // distances; they are split only afterwards.
        const std::size_t total = *literals + 257 + *distances + 1;
        std::vector<unsigned char> lengths;
        while (lengths.size() < total) {
            const auto symbol = code_length_code.decode(in_);
            if (!symbol)
                return false;
            if (*symbol < 16) {
                lengths.push_back(static_cast<unsigned char>(*symbol));
                continue;
            }
            unsigned char value = 0;
            std::optional<unsigned> repeat;
            if (*symbol == 16) {
                if (lengths.empty())
                    return false;
                value = lengths.back();
                repeat = in_.take(2);
                repeat = repeat ? std::optional<unsigned>(*repeat + 3) : std::nullopt;
            } else if (*symbol == 17) {
                repeat = in_.take(3);
                repeat = repeat ? std::optional<unsigned>(*repeat + 3) : std::nullopt;
            } else {
                repeat = in_.take(7);
                repeat = repeat ? std::optional<unsigned>(*repeat + 11) : std::nullopt;
            }
            // A repeat that would overrun the announced total is refused, not cut short.
            if (!repeat || lengths.size() + *repeat > total)
                return false;
            lengths.insert(lengths.end(), *repeat, value);
        }
        const std::span<const unsigned char> all(lengths);
        if (all[256] == 0)
            return false;  // no end of block
        Huffman literal_code, distance_code;
        return literal_code.build(all.first(*literals + 257)) && distance_code.build(all.subspan(*literals + 257)) &&
               codes(literal_code, distance_code);
    }

private:
    bool literal(unsigned char byte)
    {
        if (out_.output.size() >= max_output_)
            return false;
        out_.output.push_back(byte);
        // Zero cannot be mistaken for a copy, whose distance is at least 1. Output and distance
        // grow together, so one index serves both.
        out_.distance.push_back(0);
        return true;
    }

    bool copy(unsigned length, unsigned distance)
    {
        if (distance > out_.output.size() + out_.window.size() || out_.output.size() + length > max_output_)
            return false;
        // Byte by byte, because a copy may overlap what it is making: distance 1 and length 5
        // repeats the last byte five times.
        for (unsigned i = 0; i < length; ++i) {
            const std::size_t made = out_.output.size();
            // Sources before the output's start come from the window's end. With 10 window bytes,
            // 2 made and distance 5, the source is window[7].
            const unsigned char byte = made >= distance ? out_.output[made - distance]
                                                        : out_.window[out_.window.size() - (distance - made)];
            out_.output.push_back(byte);
            out_.distance.push_back(static_cast<std::uint16_t>(distance));
        }
        return true;
    }

    bool codes(const Huffman& literals, const Huffman& distances)
    {
        while (true) {
            const auto symbol = literals.decode(in_);
            if (!symbol)
                return false;
            if (*symbol < 256) {
                if (!literal(static_cast<unsigned char>(*symbol)))
                    return false;
                continue;
            }
            if (*symbol == 256)
                return true;
            const unsigned index = *symbol - 257;
            if (index >= length_base.size())
                return false;
            // The stream's order must be kept: length's extra bits, distance symbol, distance's
            // extra bits.
            const auto extra = in_.take(length_extra[index]);
            const auto distance_symbol = distances.decode(in_);
            if (!extra || !distance_symbol || *distance_symbol >= distance_base.size())
                return false;
            const auto distance_more = in_.take(distance_extra[*distance_symbol]);
            if (!distance_more || !copy(length_base[index] + *extra, distance_base[*distance_symbol] + *distance_more))
                return false;
        }
    }

    BitReader& in_;
    TracedInflate& out_;
    std::size_t max_output_;
};

}  // namespace

std::optional<TracedInflate> traced_inflate(std::span<const unsigned char> data, std::size_t pos,
                                            unsigned unused_bits, unsigned char last_byte,
                                            std::span<const unsigned char> window, std::size_t max_output,
                                            std::uint64_t& budget)
{
    TracedInflate traced;
    traced.window.assign(window.size() > max_window ? window.end() - max_window : window.begin(), window.end());
    BitReader in(data, pos, unused_bits, last_byte);
    Decoder decoder(in, traced, max_output);
    std::uint64_t charged = 0;
    while (true) {
        const auto final_block = in.take(1);
        const auto type = in.take(2);
        if (!final_block || !type)
            return std::nullopt;
        const bool ok = *type == 0   ? decoder.stored()
                        : *type == 1 ? decoder.fixed()
                        : *type == 2 ? decoder.dynamic()
                                     : false;
        if (!ok)
            return std::nullopt;
        // The cost is a running total and only its increase is charged, so output too small to
        // fill 16 bytes in one block still counts towards the next.
        const std::uint64_t cost = in.bytes_taken() + traced.output.size() / 16;
        if (budget < cost - charged)
            return std::nullopt;
        budget -= cost - charged;
        charged = cost;
        if (*final_block) {
            const TracedBlockEnd end = in.place(traced.output.size());
            // Whole bytes read ahead are given back before this test, so it refuses trailing bytes
            // but allows unused bits in the last one.
            if (end.pos != data.size())
                return std::nullopt;
            return traced;
        }
        traced.block_ends.push_back(in.place(traced.output.size()));
    }
}

}  // namespace kelbrin::formats
