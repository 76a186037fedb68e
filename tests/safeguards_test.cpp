/*
 * Checks two guards against tables of cases: one weighs a file's length against the number of
 * pairs found in it, the other gives the errno value for an output path, or 0 if its form is
 * acceptable. A failing row prints its own input.
 */
#include "cli/safeguards.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <string>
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
    // 1999 bytes hold one full thousand, not more than the count of 1; 2000 hold two, which is
    // more. A length of -1 never looks uncooked.
    for (const Case& c : {Case{-1, 0, false}, Case{999, 0, false}, Case{1000, 0, true},
                          Case{1999, 1, false}, Case{2000, 1, true},
                          // Past 32 bits on both sides.
                          Case{5'000'000'000'000, 4'999'999'999, true},
                          Case{5'000'000'000'000, 5'000'000'000, false}})
        EXPECT_EQ(looks_uncooked(c.length, c.drunk_spots), c.uncooked) << c.length << " " << c.drunk_spots;
}

TEST(OutputNameError, EmptyOrTooLongNamesAndPaths)
{
    const std::size_t longest = static_cast<std::size_t>(pathconf(".", _PC_NAME_MAX));
    const std::string longest_name(longest, 'n');
    const std::string too_long_name(longest + 1, 'n');
    struct Case {
        std::string path;
        int error;
    };
    // An overlong component counts anywhere in the path, while missing directories do not matter.
    // PATH_MAX includes the terminating zero, so PATH_MAX - 1 characters still pass.
    for (const Case& c : {Case{"", ENOENT}, Case{"a", 0}, Case{"/", 0}, Case{"a//b/", 0}, Case{longest_name, 0},
                          Case{too_long_name, ENAMETOOLONG}, Case{"./" + too_long_name, ENAMETOOLONG},
                          Case{too_long_name + "/a", ENAMETOOLONG}, Case{"no/such/dir/" + longest_name, 0},
                          Case{"/" + too_long_name, ENAMETOOLONG}, Case{std::string(PATH_MAX - 1, '/'), 0},
                          Case{std::string(PATH_MAX, '/'), ENAMETOOLONG}})
        EXPECT_EQ(output_name_error(c.path), c.error) << c.path;
}

}  // namespace
}  // namespace kelbrin
