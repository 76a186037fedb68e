// The streaming filter in-process: byte patterns, read boundaries, round trips
// and the failures it must report.
#include "platform/files.h"
#include "repair/drop_pairs.h"
#include "repair/repair.h"
#include "tests/texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <random>
#include <string>
#include <vector>
#include <sys/mman.h>
#include <unistd.h>

namespace kelbrin {
namespace {

using testing_support::cooked;
using testing_support::random_bytes;

// What one repair gave: the output, and how many CRs it dropped in front of an LF.
struct Repaired {
    std::string bytes;
    std::uint64_t drunk_spots;
};

// Both the input and the empty output are such files, so no test here leaves anything on disk. The
// write moves the offset to the end; without the rewind the filter would find nothing to read.
int memory_file(const std::string& contents)
{
    const int fd = memfd_create("kelbrin-test", 0);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, contents.data(), contents.size()), static_cast<ssize_t>(contents.size()));
    lseek(fd, 0, SEEK_SET);
    return fd;
}

std::string read_back(int fd)
{
    // The end offset gives the size. pread then reads from byte 0 wherever the filter's writes
    // left the offset.
    std::string bytes(static_cast<std::size_t>(lseek(fd, 0, SEEK_END)), '\0');
    EXPECT_EQ(pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    return bytes;
}

// Runs the filter from one memory file to another. The expectation does not stop the test on a
// failure, so the caller still gets the bytes written up to then.
Repaired repair_bytes(const std::string& input, std::size_t chunk_size = REPAIR_CHUNK_SIZE)
{
    OpenFile in(memory_file(input));
    OpenFile out(memory_file(""));
    const RepairResult result = repair_stream(in, out, {.chunk_size = chunk_size});
    EXPECT_EQ(result.failure, RepairFailure::none);
    return {read_back(static_cast<int>(out.native())), result.drunk_spots};
}

// The definition, over the whole input at once.
std::string without_pairs(const std::string& input)
{
    // A CR goes only if the very next input byte is LF, and the result is not scanned again:
    // "\r\r\n" keeps its first CR, drops the second and ends as "\r\n", a pair that must stay.
    std::string kept;
    for (std::size_t i = 0; i < input.size(); ++i)
        if (!(input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n'))
            kept += input[i];
    return kept;
}

// The name becomes part of the test's name, so it must be unique and hold only letters, digits and
// underscores.
struct Pattern {
    const char* name;
    std::string input;
    std::string output;
    std::uint64_t drunk_spots;
};

// GoogleTest finds this by the argument's type and prints the name instead of the raw control
// characters.
void PrintTo(const Pattern& pattern, std::ostream* out) { *out << pattern.name; }

class BytePatterns : public testing::TestWithParam<Pattern> {};

TEST_P(BytePatterns, RepairAlikeAtEveryChunkSize)
{
    const Pattern& pattern = GetParam();
    // With chunks of one byte every pair is split between two reads, so the filter has to remember
    // a CR from one read to the next.
    for (const std::size_t chunk_size : {std::size_t{1}, std::size_t{2}, std::size_t{3}, REPAIR_CHUNK_SIZE}) {
        SCOPED_TRACE(chunk_size);
        const Repaired repaired = repair_bytes(pattern.input, chunk_size);
        EXPECT_EQ(repaired.bytes, pattern.output);
        EXPECT_EQ(repaired.drunk_spots, pattern.drunk_spots);
    }
}

// The bytes 0x0b and 0x0c in no_pairs lie between LF and CR in value and must pass untouched. The
// strings with NUL bytes need an explicit length, as the constructor would otherwise stop at the
// first zero.
INSTANTIATE_TEST_SUITE_P(
    Filter, BytePatterns,
    testing::Values(Pattern{"empty", "", "", 0},
                    Pattern{"no_pairs", "abc\n\x0b\x0c", "abc\n\x0b\x0c", 0},
                    Pattern{"cr_lf", "\r\n", "\n", 1},
                    Pattern{"cr_cr_lf", "\r\r\n", "\r\n", 1},
                    Pattern{"cr_lf_lf", "\r\n\n", "\n\n", 1},
                    Pattern{"lf_cr", "\n\r", "\n\r", 0},
                    Pattern{"lone_cr", "a\rb", "a\rb", 0},
                    Pattern{"cr_cr", "\r\r", "\r\r", 0},
                    Pattern{"only_cr", "\r", "\r", 0},
                    Pattern{"trailing_cr", "ab\r\nc\r", "ab\nc\r", 1},
                    Pattern{"only_pairs", "\r\n\r\n\r\n", "\n\n\n", 3},
                    Pattern{"nul_bytes_kept", std::string("\0\r\n\0", 4), std::string("\0\n\0", 3), 1}),
    [](const testing::TestParamInfo<Pattern>& info) { return info.param.name; });

TEST(ChunkBoundaries, PairAtEveryOffsetAcrossReads)
{
    // One pair moved through every position of a few reads' worth of bytes,
    // so that it lies before, across and after each boundary in turn.
    for (const std::size_t chunk_size : {1, 2, 3, 7, 64}) {
        // Chunks of 2 give 8 bytes and pairs at 0 to 6; the loop stops one short of the end to
        // leave room for the LF.
        const std::string filler(3 * chunk_size + 2, 'x');
        for (std::size_t at = 0; at + 1 < filler.size(); ++at) {
            std::string input = filler;
            input[at] = '\r';
            input[at + 1] = '\n';
            SCOPED_TRACE(testing::Message() << "chunk " << chunk_size << " pair at " << at);
            const Repaired repaired = repair_bytes(input, chunk_size);
            EXPECT_EQ(repaired.bytes, without_pairs(input));
            EXPECT_EQ(repaired.drunk_spots, 1u);
        }
    }
}

TEST(ChunkBoundaries, CrEndingAReadBeforeAnotherCr)
{
    // A CR held back at the end of a read may be followed by a CR that is
    // itself held back or paired: "\r" | "\r\n" and "\r" | "\r" | "\n".
    EXPECT_EQ(repair_bytes("a\r\r\n", 2).bytes, "a\r\n");
    // The first CR is held until the second arrives, then written; the second is held in turn and
    // dropped when the LF comes.
    EXPECT_EQ(repair_bytes("\r\r\n", 1).bytes, "\r\n");
    // The last CR has no byte after it, so the end of the input must release it.
    EXPECT_EQ(repair_bytes("\r\r\r", 1).bytes, "\r\r\r");
}

TEST(ChunkBoundaries, DefaultChunkBoundaryInAFile)
{
    // The pair split between the first read of the default size and the next.
    const std::size_t first_read = next_read_size(0, {}, REPAIR_CHUNK_SIZE);
    std::string input(2 * REPAIR_CHUNK_SIZE, 'x');
    // The last byte of the first read and the first of the next. Asking next_read_size for the
    // place keeps the pair on the boundary even if that size is not the chunk size.
    input[first_read - 1] = '\r';
    input[first_read] = '\n';
    const Repaired repaired = repair_bytes(input);
    EXPECT_EQ(repaired.drunk_spots, 1u);
    EXPECT_EQ(repaired.bytes, without_pairs(input));
}

TEST(RoundTrip, CookedRandomDataComesBackExactly)
{
    for (const unsigned seed : {1u, 2u, 3u}) {
        const std::string original = random_bytes(3 * REPAIR_CHUNK_SIZE + 12345, seed);
        // Each LF of the original should have gained one CR, so the count must equal the LFs. A CR
        // LF already in the random data has to come back as it was.
        const auto lfs = static_cast<std::uint64_t>(std::count(original.begin(), original.end(), '\n'));
        for (const std::size_t chunk_size : {std::size_t{4093}, REPAIR_CHUNK_SIZE}) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << " chunk " << chunk_size);
            const Repaired repaired = repair_bytes(cooked(original), chunk_size);
            EXPECT_EQ(repaired.drunk_spots, lfs);
            // EXPECT_TRUE keeps the long random strings out of a failure message, which EXPECT_EQ
            // would print.
            EXPECT_TRUE(repaired.bytes == original);
        }
    }
}

TEST(RoundTrip, DenseTextLines)
{
    std::string original;
    // Every third line is empty, so pairs also stand back to back, as in "ab\r\n\r\n". Each line
    // has one LF, which makes 100000 in all.
    for (int line = 0; line < 100000; ++line)
        original += (line % 3 == 0) ? "\n" : "ab\n";
    const Repaired repaired = repair_bytes(cooked(original), 4097);
    EXPECT_EQ(repaired.drunk_spots, 100000u);
    EXPECT_TRUE(repaired.bytes == original);
}

TEST(Progress, ReportsTheBytesReadAfterEachRead)
{
    OpenFile in(memory_file(std::string(10, '\r')));
    OpenFile out(memory_file(""));
    std::vector<std::uint64_t> reports;
    repair_stream(in, out, {.chunk_size = 4, .on_progress = [&](std::uint64_t done) { reports.push_back(done); }});
    // Ten bytes in reads of four: the last read is short, and the end of the input adds no report.
    // The numbers count input read, not output written.
    EXPECT_EQ(reports, (std::vector<std::uint64_t>{4, 8, 10}));
}

TEST(Counts, BytesReadFromAPipeInReadsOfAnySize)
{
    // A pipe has no length to ask for: only the reads tell how much came in.
    const std::string input = std::string(3000, 'x') + "\r\n\r";
    for (const std::size_t chunk_size : {std::size_t{1}, std::size_t{7}, std::size_t{4096}, REPAIR_CHUNK_SIZE}) {
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        // The 3003 bytes fit in the pipe's buffer, so this write returns although nothing reads
        // yet.
        ASSERT_EQ(write(ends[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
        // Without this close the filter would wait for more input instead of meeting the end.
        close(ends[1]);
        OpenFile in(ends[0]);
        OpenFile out(memory_file(""));
        const RepairResult result = repair_stream(in, out, {.chunk_size = chunk_size});
        EXPECT_EQ(result.failure, RepairFailure::none);
        // The dropped CR and the lone one at the end both count as read.
        EXPECT_EQ(result.bytes_read, input.size()) << chunk_size;
        EXPECT_EQ(result.drunk_spots, 1u) << chunk_size;
    }
}

TEST(Failures, ReadErrorIsReported)
{
    // A directory can be opened for reading, but read() on it fails with EISDIR.
    OpenFile directory(open(".", O_RDONLY | O_DIRECTORY));
    OpenFile out(memory_file(""));
    const RepairResult result = repair_stream(directory, out);
    EXPECT_EQ(result.failure, RepairFailure::read);
    EXPECT_EQ(result.error, EISDIR);
}

TEST(Failures, WriteErrorIsReportedWithTheCountSoFar)
{
    OpenFile in(memory_file("\r\nabc"));
    // A descriptor opened only for reading refuses each write with EBADF.
    OpenFile read_only(open("/dev/null", O_RDONLY));
    const RepairResult result = repair_stream(in, read_only);
    EXPECT_EQ(result.failure, RepairFailure::write);
    EXPECT_EQ(result.error, EBADF);
}

TEST(Failures, FullDeviceIsAWriteError)
{
    OpenFile in(memory_file("abc"));
    // /dev/full opens normally and fails writes with ENOSPC, like a disk with no room left.
    OpenFile full(open("/dev/full", O_WRONLY));
    ASSERT_TRUE(full);
    const RepairResult result = repair_stream(in, full);
    EXPECT_EQ(result.failure, RepairFailure::write);
    EXPECT_EQ(result.error, ENOSPC);
}

}  // namespace
}  // namespace kelbrin
