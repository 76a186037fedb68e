// Our own inflate, which says where each byte came from, against zlib's:
// the same bytes, and the same places between blocks as zlib reports them.
#include "formats/common/traced_inflate.h"
#include "tests/gzip_data.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

namespace kelbrin::formats {
namespace {

using Bytes = std::vector<unsigned char>;

// Makes a deflate stream with no zlib or gzip wrapper: negative window bits ask zlib for raw data,
// and 15 stands for a 32 KiB window. by_zlib must open its stream with the same -15.
Bytes raw_deflate(const std::string& data, int level, int strategy)
{
    const std::string out = testing_support::deflated(data, level, -15, strategy);
    return {out.begin(), out.end()};
}

// zlib's output and the places it stops at with Z_BLOCK between blocks.
std::pair<std::string, std::vector<TracedBlockEnd>> by_zlib(const Bytes& data)
{
    z_stream stream{};
    inflateInit2(&stream, -15);
    std::string out;
    std::vector<TracedBlockEnd> ends;
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    std::vector<unsigned char> buffer(1 << 16);
    while (true) {
        stream.next_out = buffer.data();
        stream.avail_out = static_cast<uInt>(buffer.size());
        // Z_BLOCK makes inflate return at each block boundary as well as when the buffer is full,
        // so one block may take several rounds.
        const int status = inflate(&stream, Z_BLOCK);
        // Appended before the status is looked at, so the bytes that arrive together with
        // Z_STREAM_END are kept.
        out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - stream.avail_out);
        if (status == Z_STREAM_END || (status != Z_OK && status != Z_BUF_ERROR))
            break;
        // Between blocks; not after the last one (64: in the last block).
        if (status == Z_OK && (stream.data_type & 128) && !(stream.data_type & 64)) {
            // data_type packs flags and a count: 131 is 128 + 3, between blocks with 3 bits of the
            // last consumed byte still unused. That byte lies before pos, so it is recorded too; a
            // resumed inflate needs its leftover bits.
            const std::size_t pos = data.size() - stream.avail_in;
            ends.push_back({.pos = pos,
                            .unused_bits = static_cast<unsigned>(stream.data_type) & 63,
                            .last_byte = pos > 0 ? data[pos - 1] : static_cast<unsigned char>(0),
                            .produced = out.size()});
        }
    }
    inflateEnd(&stream);
    return {out, ends};
}

std::string text_and_noise(std::size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string text = testing_support::words(size / 2, seed);
    // Half of these bytes, on average, span all 256 values and the rest only 0 to 15, which gives
    // literals of uneven frequency after the compressible words.
    while (text.size() < size)
        text.push_back(static_cast<char>(generator() % (generator() % 2 ? 256 : 16)));
    return text;
}

TEST(TracedInflate, MakesZlibsBytesAndStopsWhereZlibDoes)
{
    // Level 0 gives stored blocks, Z_FIXED the fixed codes, Z_HUFFMAN_ONLY no copies at all, and
    // Z_RLE only copies from distance 1.
    const std::pair<int, int> settings[] = {{0, Z_DEFAULT_STRATEGY}, {1, Z_DEFAULT_STRATEGY}, {6, Z_DEFAULT_STRATEGY},
                                            {9, Z_DEFAULT_STRATEGY}, {6, Z_FIXED},            {6, Z_HUFFMAN_ONLY},
                                            {6, Z_RLE}};
    for (const auto& [level, strategy] : settings)
        for (const unsigned seed : {1u, 2u}) {
            const std::string original = text_and_noise(150'000, seed);
            const Bytes data = raw_deflate(original, level, strategy);
            const auto [expected, ends] = by_zlib(data);
            ASSERT_EQ(expected, original);
            std::uint64_t budget = 1 << 30;
            const auto traced = traced_inflate(data, 0, 0, 0, {}, 1 << 24, budget);
            ASSERT_TRUE(traced) << "level " << level << ", strategy " << strategy;
            EXPECT_EQ(std::string(traced->output.begin(), traced->output.end()), original);
            // Must stop the test on a mismatch, because the loop below indexes both lists up to
            // ends.size().
            ASSERT_EQ(traced->block_ends.size(), ends.size()) << "level " << level << ", strategy " << strategy;
            for (std::size_t i = 0; i < ends.size(); ++i) {
                EXPECT_EQ(traced->block_ends[i].pos, ends[i].pos);
                EXPECT_EQ(traced->block_ends[i].unused_bits, ends[i].unused_bits);
                EXPECT_EQ(traced->block_ends[i].produced, ends[i].produced);
            }
            // Every byte is a literal or a copy of the byte that far back.
            for (std::size_t o = 0; o < traced->output.size(); ++o) {
                // Distance 0 marks a literal. This run starts with an empty window, so a copy
                // cannot reach back past output[0].
                if (const std::uint16_t d = traced->distance[o]; d != 0) {
                    ASSERT_EQ(traced->output[o], traced->output[o - d]) << o;
                }
            }
            // From the middle: a block's end, its window, the rest.
            if (ends.size() > 2) {
                const TracedBlockEnd& middle = ends[ends.size() / 2];
                // Deflate copies reach back at most 32768 bytes. With 100000 bytes produced, the
                // window is 67232 to 99999; with 20000, it is everything so far.
                const std::size_t from = middle.produced > 32768 ? middle.produced - 32768 : 0;
                const auto rest = traced_inflate(data, middle.pos, middle.unused_bits, middle.last_byte,
                                                 std::span(traced->output).subspan(from, middle.produced - from),
                                                 1 << 24, budget);
                ASSERT_TRUE(rest);
                // The resumed output holds only the new bytes, without the window it was given.
                EXPECT_EQ(std::string(rest->output.begin(), rest->output.end()), original.substr(middle.produced));
            }
        }
}

TEST(TracedInflate, BrokenOrShortDataIsNothing)
{
    const Bytes data = raw_deflate(text_and_noise(20'000, 3), 6, Z_DEFAULT_STRATEGY);
    std::uint64_t budget = 1 << 30;
    // The last byte holds the end of the final block, so without it the stream is incomplete.
    EXPECT_FALSE(traced_inflate(std::span(data).first(data.size() - 1), 0, 0, 0, {}, 1 << 24, budget));
    Bytes longer = data;
    // Input left over after the final block is refused as well.
    longer.push_back(0);
    EXPECT_FALSE(traced_inflate(longer, 0, 0, 0, {}, 1 << 24, budget));
    EXPECT_FALSE(traced_inflate(data, 0, 0, 0, {}, 1000, budget));  // more than it may make
    // The output limit is ample here, so the small budget alone must cause the failure.
    std::uint64_t little = 100;
    EXPECT_FALSE(traced_inflate(data, 0, 0, 0, {}, 1 << 24, little));
    // In binary 111: the lowest bit marks the final block, and the next two give the reserved type
    // 3.
    const Bytes invalid = {0x07};  // block type 3
    EXPECT_FALSE(traced_inflate(invalid, 0, 0, 0, {}, 1 << 24, budget));
}

}  // namespace
}  // namespace kelbrin::formats
