#include "formats/common/cr_search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace kelbrin::formats {
namespace {

// Random bytes with LFs about every `spacing` bytes.
std::vector<unsigned char> random_bytes(std::size_t size, unsigned seed, int spacing = 40)
{
    std::mt19937 random(seed);
    std::vector<unsigned char> bytes(size);
    for (auto& b : bytes) {
        b = static_cast<unsigned char>(random());
        if (b == 0x0D || b == 0x0A)
            b = 0x20;
        if (random() % spacing == 0)
            b = 0x0A;
    }
    return bytes;
}

TEST(Crc, KnownCheckValues)
{
    const std::string text = "123456789";
    const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    EXPECT_EQ(crc32_zlib_engine().of(bytes), 0xCBF43926u);
    EXPECT_EQ(crc32_ogg_engine().of(bytes), 0x89A1897Fu);  // CRC-32/MPEG-2 less its init and xorout
    EXPECT_EQ(crc16_flac_engine().of(bytes), 0xFEE8u);     // CRC-16/UMTS
    EXPECT_EQ(crc8_flac_engine().of(bytes), 0xF4u);        // CRC-8/SMBUS
}

TEST(Crc, ZeroBytesInOneStep)
{
    for (const Crc* crc : {&crc32_zlib_engine(), &crc32_ogg_engine(), &crc16_flac_engine(), &crc8_flac_engine()}) {
        const std::vector<unsigned char> zeros(1000, 0);
        EXPECT_EQ(crc->advance_zeros(0x1234567u & (crc->model().width == 32 ? ~0u : (1u << crc->model().width) - 1), 1000),
                  crc->advance(0x1234567u & (crc->model().width == 32 ? ~0u : (1u << crc->model().width) - 1), zeros));
    }
}

struct Case {
    const Crc* crc;
    std::size_t size;
    std::vector<std::size_t> lost_at;  // indices into the LFs of the original
};

class SearchFinds : public ::testing::TestWithParam<Case> {};

// The original's CRs are dropped before the chosen LFs; the search must
// give exactly those back among its fits, and each fit must make the
// checksum match.
TEST_P(SearchFinds, TheLostCrs)
{
    const Case& c = GetParam();
    const std::vector<unsigned char> repaired = random_bytes(c.size, static_cast<unsigned>(c.size + c.lost_at.size()));
    const std::vector<std::size_t> lfs = lf_positions(repaired);
    std::vector<std::size_t> truth;
    for (const std::size_t i : c.lost_at)
        truth.push_back(lfs.at(i));
    const std::vector<unsigned char> original = with_crs(repaired, truth);
    const CrSearch search{.head = {}, .message = repaired, .candidates = lfs, .lost = truth.size(), .expected = c.crc->of(original)};
    const SearchResult result = search_crs(*c.crc, search);
    EXPECT_NE(std::find(result.fits.begin(), result.fits.end(), truth), result.fits.end());
    for (const auto& fit : result.fits)
        EXPECT_EQ(c.crc->of(with_crs(repaired, fit)), search.expected);
    if (c.crc->model().width == 32 && truth.size() <= 3) {
        EXPECT_EQ(result.fits.size(), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Crcs, SearchFinds,
    ::testing::Values(Case{&crc32_zlib_engine(), 3000, {}}, Case{&crc32_zlib_engine(), 3000, {5}},
                      Case{&crc32_zlib_engine(), 3000, {0, 7}}, Case{&crc32_zlib_engine(), 3000, {7, 7}},
                      Case{&crc32_zlib_engine(), 5000, {1, 20, 90}}, Case{&crc32_zlib_engine(), 2000, {3, 9, 11, 30}},
                      Case{&crc32_ogg_engine(), 3000, {12}}, Case{&crc32_ogg_engine(), 4000, {2, 50}},
                      Case{&crc32_ogg_engine(), 4000, {2, 3, 50}}, Case{&crc16_flac_engine(), 3000, {44}},
                      Case{&crc16_flac_engine(), 3000, {4, 40}}, Case{&crc8_flac_engine(), 200, {1}}));

TEST(Search, StopsAtItsCapAndSaysSo)
{
    const std::vector<unsigned char> repaired = random_bytes(20000, 3, 4);
    const CrSearch search{.head = {}, .message = repaired, .candidates = lf_positions(repaired), .lost = 12, .expected = 0};
    const SearchResult result = search_crs(crc32_zlib_engine(), search, {.max_combinations = 10000});
    EXPECT_FALSE(result.complete);
    EXPECT_TRUE(result.fits.empty());
}

}  // namespace
}  // namespace kelbrin::formats
