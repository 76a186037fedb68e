// gzip in the format layer: members that lost CRs are put back byte for
// byte where the search can tell (one, two or three CRs, in the data or the
// trailer, in any member); what it cannot restore is named, a tar archive's
// first damaged entry with it.
#include "formats/common/cr_search.h"
#include "formats/common/deflate_search.h"
#include "formats/restore.h"
#include "tests/gzip_data.h"
#include "tests/texts.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kelbrin::formats {
namespace {

using namespace testing_support;
using Bytes = std::vector<unsigned char>;

Bytes bytes_of(const std::string& text)
{
    return {text.begin(), text.end()};
}

// One entry of a ustar archive: its header and its data, padded.
std::string tar_entry(const std::string& name, const std::string& data)
{
    std::string header(512, '\0');
    const auto put = [&](std::size_t at, const std::string& text) { header.replace(at, text.size(), text); };
    char size[13];
    std::snprintf(size, sizeof size, "%011o", static_cast<unsigned>(data.size()));
    put(0, name);
    put(100, "0000644");
    put(108, "0000000");
    put(116, "0000000");
    put(124, size);
    put(136, "00000000000");
    put(148, "        ");
    put(156, "0");
    put(257, std::string("ustar\0" "00", 8));
    unsigned sum = 0;
    for (const unsigned char byte : header)
        sum += byte;
    char checksum[8];
    std::snprintf(checksum, sizeof checksum, "%06o", sum);
    put(148, std::string(checksum, 7));
    return header + data + std::string((512 - data.size() % 512) % 512, '\0');
}

struct RestoreCase {
    const char* name;
    std::string (*original)();  // made when the case runs
};

class GzipRestore : public testing::TestWithParam<RestoreCase> {};

TEST_P(GzipRestore, LostCrsArePutBack)
{
    const std::string original = GetParam().original();
    ASSERT_GT(crlf_pairs(original), 0u);
    EXPECT_EQ(verify(Kind::gzip, bytes_of(original)).verdict, Verdict::whole);
    // Careful cooking and lost CRs leave the same bytes once plain-repaired.
    const Bytes repaired = bytes_of(crs_lost(original));
    ASSERT_EQ(recognise(repaired), Kind::gzip);
    const FormatResult result = restore(Kind::gzip, repaired);
    ASSERT_EQ(result.verdict, Verdict::restored) << (result.damaged.empty() ? "" : result.damaged.front().why);
    EXPECT_EQ(result.restore_before.size(), crlf_pairs(original));
    EXPECT_EQ(with_crs(repaired, result.restore_before), bytes_of(original));
}

// Bytes of 64 values at random: deflate codes them in about six bits
// each, with few matches.
std::string few_symbol_noise(std::size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& byte : bytes)
        byte = static_cast<char>(0x20 + generator() % 64);
    return bytes;
}

std::string member_with_a_pair()
{
    return gzip_with_pairs(4000, 1);
}

std::string member_without()
{
    return gzip_with_pairs(4000, 0, 50);
}

INSTANTIATE_TEST_SUITE_P(
    Members, GzipRestore,
    testing::Values(RestoreCase{"one_cr", [] { return gzip_with_pairs(8000, 1); }},
                    RestoreCase{"two_crs", [] { return gzip_with_pairs(40000, 2); }},
                    // 2,573 bytes: the trailer's length field reads 0D 0A 00 00.
                    RestoreCase{"cr_in_the_trailer", [] { return gzip_with_pairs(0x0A0D, 1); }},
                    RestoreCase{"in_the_first_of_two_members", [] { return member_with_a_pair() + member_without(); }},
                    RestoreCase{"in_the_last_of_two_members", [] { return member_without() + member_with_a_pair(); }},
                    // Where a misplaced CR's pollution leaves the window,
                    // the search's branches fall in step after a few blocks:
                    // an LF late in 150 KB of deflate data is reached.
                    RestoreCase{"one_cr_late_in_a_large_member", [] {
                                    for (unsigned seed = 1;; ++seed)
                                        if (std::string file = gzipped(few_symbol_noise(200'000, seed));
                                            crlf_pairs(file) == 1 && file.find("\r\n") > file.size() * 3 / 5)
                                            return file;
                                }},
                    // In text a misplaced CR's bytes are copied on to the
                    // member's end: the branches fall in step with a path
                    // of known copies instead, after a block or two.
                    RestoreCase{"one_cr_late_in_150_kb_of_text", [] {
                                    for (unsigned seed = 1;; ++seed)
                                        if (std::string file = gzipped(words(800'000, seed));
                                            crlf_pairs(file) == 1 && file.find("\r\n") > file.size() * 3 / 5)
                                            return file;
                                }},
                    RestoreCase{"stored_blocks", [] {
                                    for (unsigned seed = 1;; ++seed)
                                        if (std::string file = gzipped(random_bytes(20000, seed)); crlf_pairs(file) == 1)
                                            return file;
                                }}),
    [](const testing::TestParamInfo<RestoreCase>& info) { return std::string(info.param.name); });

// A CR CR LF in stored data that lost its CRs: the transfer leaves CR LF,
// the plain repair LF, and both CRs go back before the one LF.
TEST(GzipRestoreTwice, TwoCrsBeforeOneLf)
{
    const std::string original = gzipped(words(400, 4) + "\r\r\n" + words(400, 5), 0);
    ASSERT_EQ(crlf_pairs(original), 1u);
    const Bytes repaired = bytes_of(crs_lost(crs_lost(original)));
    const FormatResult result = restore(Kind::gzip, repaired);
    ASSERT_EQ(result.verdict, Verdict::restored) << (result.damaged.empty() ? "" : result.damaged.front().why);
    ASSERT_EQ(result.restore_before.size(), 2u);
    EXPECT_EQ(result.restore_before[0], result.restore_before[1]);
    EXPECT_EQ(with_crs(repaired, result.restore_before), bytes_of(original));
}

// The search stops where its budget does, whatever it was doing: the
// budget is never overdrawn (nor wraps around to a fortune).
TEST(DeflateSearch, NeverSpendsMoreThanItsBudget)
{
    const std::string file = gzipped(words(300'000, 7));
    const std::string lost = crs_lost(file);
    const std::span<const unsigned char> data(reinterpret_cast<const unsigned char*>(lost.data()) + 10,
                                              lost.size() - 18);
    for (const std::uint64_t given : {std::uint64_t{0}, std::uint64_t{5'000}, std::uint64_t{300'000},
                                      std::uint64_t{3'000'000}}) {
        std::uint64_t budget = given;
        const DeflatePlacement placed = place_in_deflate(data, 2, {.size = 300'000, .size_mod_2_32 = true, .crc = 1}, budget);
        EXPECT_LE(budget, given);
        EXPECT_TRUE(placed.capped) << given;
        EXPECT_TRUE(placed.fits.empty()) << given;
    }
}

// Too many lost CRs for the search: the member is named, and in a tar
// archive the entry the damage reaches first (the last whose header still
// inflated right).
TEST(GzipNamed, TarEntryTheDamageReachesFirst)
{
    std::string archive;
    for (unsigned seed = 1;; ++seed) {
        const std::string tar = tar_entry("first.txt", words(1000, seed)) +
                                tar_entry("second.bin", random_bytes(300'000, seed)) +
                                tar_entry("third.txt", words(1000, seed)) + std::string(1024, '\0');
        archive = gzipped(tar);
        if (crlf_pairs(archive) > 3 && archive.find("\r\n") > 4000)
            break;
    }
    const FormatResult result = restore(Kind::gzip, bytes_of(crs_lost(archive)));
    EXPECT_EQ(result.verdict, Verdict::not_restored);
    ASSERT_EQ(result.damaged.size(), 1u);
    EXPECT_EQ(result.damaged.front().unit, "member 1");
    EXPECT_FALSE(result.damaged.front().short_by_known);
    EXPECT_EQ(result.note, "the first tar entry the damage reaches: second.bin");
}

// A byte changed besides the lost CR: no placement of lost CRs explains it.
TEST(GzipNamed, OtherDamageIsNotTakenForLostCrs)
{
    std::string damaged = crs_lost(gzip_with_pairs(3000, 1));
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x40);
    const FormatResult result = restore(Kind::gzip, bytes_of(damaged));
    EXPECT_EQ(result.verdict, Verdict::not_restored);
    ASSERT_EQ(result.damaged.size(), 1u);
    EXPECT_EQ(result.damaged.front().why, "no placement of up to 3 lost CRs gives its length and CRC-32");
    EXPECT_TRUE(result.restore_before.empty());
}

// Whole files, with padding or several members, are whole; not gzip, or a
// header that does not read, is said so.
TEST(GzipNamed, WholeFilesAndHeadersThatDoNotRead)
{
    const std::string one = gzipped(words(5000, 9));
    EXPECT_EQ(verify(Kind::gzip, bytes_of(one)).verdict, Verdict::whole);
    const FormatResult two = verify(Kind::gzip, bytes_of(one + one + std::string(100, '\0')));
    EXPECT_EQ(two.verdict, Verdict::whole);
    EXPECT_EQ(two.units, 2u);
    const FormatResult after = restore(Kind::gzip, bytes_of(one + "garbage after it"));
    EXPECT_EQ(after.verdict, Verdict::not_restored);
    ASSERT_FALSE(after.damaged.empty());
    EXPECT_EQ(after.damaged.front().why, "no member header reads there");
    EXPECT_EQ(recognise(bytes_of("\x1f\x8b\x09 not deflate")), Kind::none);
}

}  // namespace
}  // namespace kelbrin::formats
