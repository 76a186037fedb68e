#include "cli/safeguards.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

namespace kelbrin {
namespace {

TEST(LooksUncooked, ComparesFullThousandsWithTheCount)
{
    struct Case {
        std::int64_t length;
        std::uint64_t drunk_spots;
        bool uncooked;
    };
    for (const Case& c : {Case{-1, 0, false}, Case{999, 0, false}, Case{1000, 0, true},
                          Case{1999, 1, false}, Case{2000, 1, true},
                          // Past 32 bits on both sides.
                          Case{5'000'000'000'000, 4'999'999'999, true},
                          Case{5'000'000'000'000, 5'000'000'000, false}})
        EXPECT_EQ(looks_uncooked(c.length, c.drunk_spots), c.uncooked) << c.length << " " << c.drunk_spots;
}

TEST(FileLength, MeasuresWithoutMovingThePosition)
{
    const int fd = memfd_create("length", 0);
    ASSERT_EQ(write(fd, "0123456789", 10), 10);
    lseek(fd, 4, SEEK_SET);
    const OpenFile file(fd);
    EXPECT_EQ(file_length(file), 10);
    EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 4);
}

TEST(FileLength, UnknownForAPipe)
{
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const OpenFile reader(ends[0]);
    const OpenFile writer(ends[1]);
    EXPECT_EQ(file_length(reader), -1);
}

}  // namespace
}  // namespace kelbrin
