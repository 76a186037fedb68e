// The table-driven Huffman decoder and the word-at-a-time bit reader
// against the plainest decoder there is: read a bit, see whether the bits
// so far are one of the table's code words, read another.
#include "formats/mpeg/layer3_huffman.h"
#include "formats/mpeg/layer3_tables.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace kelbrin::layer3;
using Bytes = std::vector<unsigned char>;

int reference_bit(const Bytes& data, std::uint64_t position)
{
    const std::uint64_t byte = position >> 3;
    return byte < data.size() ? (data[byte] >> (7 - (position & 7))) & 1 : 0;
}

struct Decoded {
    int entry = -1;  // from the table decoder: what it gives, see Code::decoded
    std::uint64_t position = 0;  // after the code word
};

Decoded reference_decode(const CodeWord* codes, int entries, const Bytes& data, std::uint64_t position)
{
    std::uint32_t code = 0;
    for (int length = 1; length <= 19; ++length) {
        code = (code << 1) | static_cast<std::uint32_t>(reference_bit(data, position++));
        for (int entry = 0; entry < entries; ++entry)
            if (codes[entry].length == length && codes[entry].code == code)
                return {entry, position};
    }
    return {};  // not a code word of the table: the tables are complete, so never
}

Decoded table_decode(const HuffmanTable& decoder, const Bytes& data, std::uint64_t position)
{
    BitReader reader(data.data(), data.size(), position);
    const int entry = decoder.decode(reader);
    return {entry, reader.position()};
}

struct Code {
    std::string name;
    const HuffmanTable* decoder;
    const CodeWord* codes;
    int entries;
    int row_size;  // of a table of pairs (x, y), whose decoder gives x * 16 + y; else 0

    // What the decoder should give for an entry of `codes`.
    int decoded(int entry) const { return row_size > 0 ? entry / row_size * 16 + entry % row_size : entry; }
};

// Every big-values table (the ones that share codes too) and count1 table A.
std::vector<Code> every_code()
{
    std::vector<Code> found;
    for (int index = 1; index < 32; ++index) {
        if (!pair_table_exists(index))
            continue;
        const PairTable table = pair_table(index);
        found.push_back({"table " + std::to_string(index), pair_decoder(index), table.codes, table.size * table.size,
                         table.size});
    }
    found.push_back({"count1 table A", &quad_decoder_a(), quad_table_a(), 16, 0});
    return found;
}

// `bits` (most significant first) written at bit `at` of `data`.
void put_bits(Bytes& data, std::uint64_t at, std::uint32_t bits, int count)
{
    for (int i = count - 1; i >= 0; --i, ++at) {
        const auto mask = static_cast<unsigned char>(0x80 >> (at & 7));
        if ((bits >> i) & 1)
            data[at >> 3] |= mask;
        else
            data[at >> 3] &= static_cast<unsigned char>(~mask);
    }
}

TEST(Layer3Huffman, NoDecoderForTheTablesWithoutCodes)
{
    for (const int index : {0, 4, 14, -1, 32})
        EXPECT_EQ(pair_decoder(index), nullptr) << index;
    for (int index = 1; index < 32; ++index)
        EXPECT_EQ(pair_decoder(index) != nullptr, pair_table_exists(index)) << index;
}

TEST(Layer3Huffman, EveryCodeWordDecodesToItsEntryAtEveryBitOffset)
{
    std::mt19937 random(7);
    for (const Code& code : every_code()) {
        for (int entry = 0; entry < code.entries; ++entry) {
            for (std::uint64_t offset = 0; offset < 8; ++offset) {
                // Random bits before and after the code word.
                Bytes data(8);
                for (unsigned char& byte : data)
                    byte = static_cast<unsigned char>(random());
                put_bits(data, offset, code.codes[entry].code, code.codes[entry].length);
                const Decoded got = table_decode(*code.decoder, data, offset);
                ASSERT_EQ(got.entry, code.decoded(entry)) << code.name << " offset " << offset;
                ASSERT_EQ(got.position, offset + code.codes[entry].length) << code.name << " entry " << entry;
            }
        }
    }
}

TEST(Layer3Huffman, CodeWordsCutByTheEndDecodeAsIfZerosFollowed)
{
    for (const Code& code : every_code()) {
        for (int entry = 0; entry < code.entries; ++entry) {
            const int length = code.codes[entry].length;
            for (int kept = 0; kept < length; ++kept) {
                // The code word's first `kept` bits end the data, at bit 3
                // of a byte and at a byte's end.
                for (const std::uint64_t start : {std::uint64_t{3}, std::uint64_t{16}}) {
                    Bytes data((start + static_cast<std::uint64_t>(length) + 7) / 8 + 1, 0xA5);
                    put_bits(data, start, code.codes[entry].code, length);
                    const std::uint64_t end = start + static_cast<std::uint64_t>(kept);
                    data.resize((end + 7) / 8);
                    // What is left of the last byte is data, read as it is;
                    // only past it do bits read as zero.
                    const Decoded want = reference_decode(code.codes, code.entries, data, start);
                    const Decoded got = table_decode(*code.decoder, data, start);
                    ASSERT_EQ(got.entry, code.decoded(want.entry)) << code.name << " entry " << entry << " kept " << kept;
                    ASSERT_EQ(got.position, want.position) << code.name << " entry " << entry << " kept " << kept;
                }
            }
        }
    }
}

TEST(Layer3Huffman, RandomBitStringsDecodeAsTheTreeWalkDecodesThem)
{
    std::mt19937 random(11);
    for (const Code& code : every_code()) {
        for (int round = 0; round < 200; ++round) {
            // Short data too, so that decoding runs off its end, and data
            // starting past its end.
            Bytes data(random() % (round < 100 ? 12 : 200));
            for (unsigned char& byte : data)
                byte = static_cast<unsigned char>(random());
            std::uint64_t want_at = random() % (8 * data.size() + 16);
            BitReader reader(data.data(), data.size(), want_at);
            for (int word = 0; word < 400 && want_at < 8 * data.size() + 40; ++word) {
                const Decoded want = reference_decode(code.codes, code.entries, data, want_at);
                ASSERT_GE(want.entry, 0);
                ASSERT_EQ(code.decoder->decode(reader), code.decoded(want.entry)) << code.name << " round " << round;
                ASSERT_EQ(reader.position(), want.position) << code.name << " round " << round;
                want_at = want.position;
            }
        }
    }
}

TEST(Layer3Huffman, BitReaderReadsAsBitByBitAtEveryOffsetAndPastTheEnd)
{
    std::mt19937 random(5);
    for (std::size_t size = 0; size < 20; ++size) {
        Bytes data(size);
        for (unsigned char& byte : data)
            byte = static_cast<unsigned char>(random());
        for (std::uint64_t start = 0; start < 8 * size + 24; ++start) {
            for (int count = 0; count <= 24; ++count) {
                BitReader reader(data.data(), data.size(), start);
                int want = 0;
                for (int i = 0; i < count; ++i)
                    want = (want << 1) | reference_bit(data, start + static_cast<std::uint64_t>(i));
                ASSERT_EQ(reader.bits(count), want) << "size " << size << " start " << start << " count " << count;
                ASSERT_EQ(reader.position(), start + static_cast<std::uint64_t>(count));
            }
            BitReader reader(data.data(), data.size(), start);
            std::uint32_t want = 0;
            for (int i = 0; i < 32; ++i)
                want = (want << 1) | static_cast<std::uint32_t>(reference_bit(data, start + static_cast<std::uint64_t>(i)));
            ASSERT_EQ(reader.peek32(), want) << "size " << size << " start " << start;
            ASSERT_EQ(reader.position(), start);
        }
    }
}

TEST(Layer3Huffman, ReadsSkipsAndCodeWordsMixedReadAsBitByBit)
{
    // The reader keeps bits ahead of its position: a read after any mix of
    // reads, skips (short, long, past the end) and code words must still
    // see the bits at the position.
    std::mt19937 random(3);
    const std::vector<Code> codes = every_code();
    for (int round = 0; round < 300; ++round) {
        Bytes data(random() % 64);
        for (unsigned char& byte : data)
            byte = static_cast<unsigned char>(random());
        std::uint64_t at = random() % 16;
        BitReader reader(data.data(), data.size(), at);
        for (int step = 0; step < 200; ++step) {
            switch (random() % 4) {
            case 0: {
                const int count = static_cast<int>(random() % 25);
                int want = 0;
                for (int i = 0; i < count; ++i)
                    want = (want << 1) | reference_bit(data, at++);
                ASSERT_EQ(reader.bits(count), want) << "round " << round << " step " << step;
                break;
            }
            case 1: {
                const std::uint64_t count = random() % 4 == 0 ? random() % 100 : random() % 8;
                reader.skip(count);
                at += count;
                break;
            }
            case 2: {
                std::uint32_t want = 0;
                for (int i = 0; i < 32; ++i)
                    want = (want << 1) | static_cast<std::uint32_t>(reference_bit(data, at + static_cast<std::uint64_t>(i)));
                ASSERT_EQ(reader.peek32(), want) << "round " << round << " step " << step;
                break;
            }
            default: {
                const Code& code = codes[random() % codes.size()];
                const Decoded want = reference_decode(code.codes, code.entries, data, at);
                ASSERT_EQ(code.decoder->decode(reader), code.decoded(want.entry)) << code.name << " round " << round;
                at = want.position;
                break;
            }
            }
            ASSERT_EQ(reader.position(), at) << "round " << round << " step " << step;
        }
    }
}

}  // namespace
