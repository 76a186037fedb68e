// Whole blocks per write: what BlockSink passes on, and the writes the
// filter makes through it.
#include "platform/files.h"
#include "repair/block_sink.h"
#include "repair/repair.h"
#include "tests/texts.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace kelbrin {
namespace {

// Keeps every write it is given, a gathered write as one.
class RecordingSink : public ByteSink {
public:
    int write_all(const unsigned char* data, std::size_t size) override
    {
        writes.push_back(size);
        bytes.append(reinterpret_cast<const char*>(data), size);
        return 0;
    }
    int write_all(std::span<const unsigned char> first, std::span<const unsigned char> second) override
    {
        writes.push_back(first.size() + second.size());
        bytes.append(reinterpret_cast<const char*>(first.data()), first.size());
        bytes.append(reinterpret_cast<const char*>(second.data()), second.size());
        return 0;
    }
    std::vector<std::size_t> writes;
    std::string bytes;
};

// Where each write ends in the output.
std::vector<std::size_t> write_ends(const std::vector<std::size_t>& writes)
{
    std::vector<std::size_t> ends;
    std::size_t at = 0;
    for (const std::size_t size : writes)
        ends.push_back(at += size);
    return ends;
}

// An empty write may come with no buffer at all (an empty span's data()).
TEST(BlockSinkEmpty, AnEmptyWriteWithoutABufferIsNothing)
{
    RecordingSink target;
    BlockSink sink(target, 8);
    ASSERT_EQ(sink.write_all(nullptr, 0), 0);
    ASSERT_EQ(sink.write_all(reinterpret_cast<const unsigned char*>("abc"), 3), 0);
    ASSERT_EQ(sink.write_all(nullptr, 0), 0);
    ASSERT_EQ(sink.flush(), 0);
    EXPECT_EQ(target.bytes, "abc");
}

struct BlockCase {
    const char* name;
    std::vector<std::size_t> sizes;  // of the writes given to the sink; 0: a flush
    std::vector<std::size_t> passed_on;  // the writes it makes, block size 8
};

void PrintTo(const BlockCase& c, std::ostream* out) { *out << c.name; }

class BlockWrites : public testing::TestWithParam<BlockCase> {};

TEST_P(BlockWrites, EndOnABoundaryExceptAfterAFlush)
{
    const BlockCase& c = GetParam();
    RecordingSink target;
    BlockSink sink(target, 8);
    std::string given;
    char next = 'a';
    for (const std::size_t size : c.sizes) {
        if (size == 0) {
            ASSERT_EQ(sink.flush(), 0);
            continue;
        }
        std::string piece;
        for (std::size_t i = 0; i < size; ++i, next = next == 'z' ? 'a' : static_cast<char>(next + 1))
            piece += next;
        given += piece;
        ASSERT_EQ(sink.write_all(reinterpret_cast<const unsigned char*>(piece.data()), piece.size()), 0);
    }
    ASSERT_EQ(sink.flush(), 0);
    EXPECT_EQ(target.writes, c.passed_on);
    EXPECT_EQ(target.bytes, given);
    EXPECT_EQ(sink.bytes_written(), given.size());
}

INSTANTIATE_TEST_SUITE_P(
    Output, BlockWrites,
    testing::Values(BlockCase{"nothing", {}, {}},
                    BlockCase{"less_than_a_block", {3}, {3}},
                    BlockCase{"exactly_a_block", {8}, {8}},
                    BlockCase{"pieces_adding_up_to_a_block", {3, 5}, {8}},
                    BlockCase{"tail_carried_into_the_next_write", {13, 13}, {8, 16, 2}},
                    BlockCase{"several_blocks_at_once", {30, 30}, {24, 32, 4}},
                    BlockCase{"held_bytes_go_out_first", {7, 1, 1}, {8, 1}},
                    BlockCase{"flush_then_back_on_boundaries", {5, 0, 5, 9}, {5, 3, 8, 3}},
                    BlockCase{"flush_with_nothing_held", {8, 0, 0, 8}, {8, 8}}),
    [](const auto& info) { return std::string(info.param.name); });

std::string random_like(std::size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string original(size, '\0');
    for (char& byte : original)
        byte = static_cast<char>(generator());
    return original;
}

std::string typical_cooked(std::size_t size, unsigned seed)
{
    return testing_support::cooked(random_like(size, seed));
}

// Gives its bytes in reads as large as asked for, and keeps what was asked.
class StringSource : public ByteSource {
public:
    explicit StringSource(std::string bytes) : bytes_(std::move(bytes)) {}
    ReadResult read(unsigned char* data, std::size_t capacity) override
    {
        asked.push_back(capacity);
        const std::size_t size = std::min(capacity, bytes_.size() - at_);
        std::copy_n(bytes_.data() + at_, size, data);
        at_ += size;
        return {.size = size};
    }
    std::vector<std::size_t> asked;

private:
    std::string bytes_;
    std::size_t at_ = 0;
};

TEST(BlockWrites, TheFilterWritesWholeBlocksAndAShortLastOne)
{
    // Every read loses a few bytes to the filter; the writes must still end
    // on block boundaries.
    const std::string input = typical_cooked(5 * REPAIR_CHUNK_SIZE + 777, 7);
    StringSource source(input);
    RecordingSink target;
    const RepairResult result = repair_stream(source, target);
    ASSERT_EQ(result.failure, RepairFailure::none);
    EXPECT_EQ(result.bytes_read, input.size());
    ASSERT_FALSE(target.writes.empty());
    const auto ends = write_ends(target.writes);
    for (std::size_t i = 0; i + 1 < ends.size(); ++i)
        EXPECT_EQ(ends[i] % OUTPUT_BLOCK_SIZE, 0u) << "write " << i << " of " << ends.size();
    EXPECT_EQ(ends.back(), input.size() - result.drunk_spots);
    EXPECT_LE(target.writes.size(), input.size() / REPAIR_CHUNK_SIZE + 2);
}

TEST(BlockWrites, RandomLikeDataIsWrittenAChunkAtATimeOnChunkBoundaries)
{
    // The reads are sized so that the output reaches just past the next
    // multiple of the chunk size: the page cache then takes each write in
    // large pages, and the tail carried over is a few bytes.
    const std::string original = random_like(9 * REPAIR_CHUNK_SIZE + 777, 9);
    StringSource source(testing_support::cooked(original));
    RecordingSink target;
    const RepairResult result = repair_stream(source, target);
    ASSERT_EQ(result.failure, RepairFailure::none);
    ASSERT_EQ(target.writes.size(), 10u);
    for (std::size_t i = 0; i + 1 < target.writes.size(); ++i)
        EXPECT_EQ(target.writes[i], REPAIR_CHUNK_SIZE) << "write " << i;
    EXPECT_TRUE(target.bytes == original);
    for (const std::size_t asked : source.asked)
        EXPECT_LE(asked, read_capacity(REPAIR_CHUNK_SIZE));
}

TEST(BlockWrites, DenseTextIsReadInPlainChunks)
{
    // A pair in every four bytes: no read of about a chunk reaches the next
    // boundary, so once that is known each read asks for the chunk size.
    std::string input;
    while (input.size() < 6 * REPAIR_CHUNK_SIZE)
        input += "ab\r\n";
    StringSource source(input);
    RecordingSink target;
    const RepairResult result = repair_stream(source, target);
    ASSERT_EQ(result.failure, RepairFailure::none);
    EXPECT_EQ(result.drunk_spots, input.size() / 4);
    ASSERT_GT(source.asked.size(), 2u);
    for (std::size_t i = 1; i < source.asked.size(); ++i)
        EXPECT_EQ(source.asked[i], REPAIR_CHUNK_SIZE) << "read " << i;
}

TEST(BlockWrites, AFileOfKnownLengthIsWrittenInOneGoAtTheEnd)
{
    // 100 KiB: one read, one write, not a block and then a tail.
    const std::string input = typical_cooked(100 * 1024, 8);
    for (const bool length_known : {true, false}) {
        SCOPED_TRACE(length_known);
        StringSource source(input);
        RecordingSink target;
        const auto expected_size = length_known ? static_cast<std::int64_t>(input.size()) : -1;
        const RepairResult result = repair_stream(source, target, {.expected_size = expected_size});
        ASSERT_EQ(result.failure, RepairFailure::none);
        const std::size_t out_size = input.size() - result.drunk_spots;
        if (length_known)
            EXPECT_EQ(target.writes, std::vector<std::size_t>{out_size});
        else
            EXPECT_EQ(target.writes, (std::vector<std::size_t>{OUTPUT_BLOCK_SIZE, out_size - OUTPUT_BLOCK_SIZE}));
    }
}

#ifndef _WIN32
TEST(BlockWrites, AGatheredWriteToAFileKeepsTheOrder)
{
    const int fd = memfd_create("kelbrin-gathered", 0);
    ASSERT_GE(fd, 0);
    OpenFile file(fd);
    const std::string first = "first ", second = "second";
    const auto bytes = [](const std::string& s) {
        return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(s.data()), s.size());
    };
    ASSERT_EQ(file.write_all(bytes(first), bytes(second)), 0);
    ASSERT_EQ(file.write_all(bytes(""), bytes(second)), 0);
    ASSERT_EQ(file.write_all(bytes(first), bytes("")), 0);
    std::string back(64, '\0');
    back.resize(static_cast<std::size_t>(pread(fd, back.data(), back.size(), 0)));
    EXPECT_EQ(back, "first secondsecondfirst ");
}
#endif

}  // namespace
}  // namespace kelbrin
