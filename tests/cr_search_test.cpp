/*
 * Checks CRC engines and MD5 against known results, then the search that uses a checksum to tell
 * where CRs were lost. The engines must match published check values and also bit_by_bit, a slow
 * reference driven by the same CrcModel. The search tests build the loss backwards: random_bytes
 * makes a message without CRs, with_crs adds some before chosen LFs to give the original, and
 * search_crs gets the message, its LFs, the number of CRs and the original's checksum. Seeds are
 * fixed, so a failure repeats with the same bytes.
 */
#include "formats/common/cr_search.h"
#include "formats/common/md5.h"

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
    // The standard fixes this generator's sequence, and no distribution is used, so a seed gives
    // the same bytes on every platform.
    std::mt19937 random(seed);
    std::vector<unsigned char> bytes(size);
    for (auto& b : bytes) {
        b = static_cast<unsigned char>(random());
        // Must come before the LFs are placed: it clears chance CRs and LFs, so the result holds
        // no CR and just the LFs set below.
        if (b == 0x0D || b == 0x0A)
            b = 0x20;
        // A remainder of 0 comes up once in `spacing` draws on average, so 3000 bytes hold about
        // 75 LFs at the default of 40. `spacing` must not be 0.
        if (random() % spacing == 0)
            b = 0x0A;
    }
    return bytes;
}

// `of` gives the finished checksum, so a wrong start value or final XOR shows here; the
// comparisons with bit_by_bit cover the bare register alone.
TEST(Crc, KnownCheckValues)
{
    const std::string text = "123456789";
    const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    EXPECT_EQ(crc32_zlib_engine().of(bytes), 0xCBF43926u);
    EXPECT_EQ(crc32_ogg_engine().of(bytes), 0x89A1897Fu);  // CRC-32/MPEG-2 less its init and xorout
    EXPECT_EQ(crc16_flac_engine().of(bytes), 0xFEE8u);     // CRC-16/UMTS
    EXPECT_EQ(crc8_flac_engine().of(bytes), 0xF4u);        // CRC-8/SMBUS
    EXPECT_EQ(crc16_lame_engine().of(bytes), 0xBB3Du);     // CRC-16/ARC
}

// The register after `bytes`, a bit at a time, as the model defines it.
std::uint32_t bit_by_bit(const CrcModel& model, std::uint32_t reg, std::span<const unsigned char> bytes)
{
    const std::uint32_t top = 1u << (model.width - 1);
    // Width 32 is a case of its own because shifting a 32-bit value by 32 is undefined.
    const std::uint32_t mask = model.width == 32 ? ~0u : (1u << model.width) - 1;
    for (const unsigned char byte : bytes)
        for (int i = 0; i < 8; ++i) {
            const bool in = model.reflected ? (byte >> i) & 1 : (byte >> (7 - i)) & 1;
            if (model.reflected) {
                std::uint32_t poly = 0;  // the polynomial reflected
                // Bit b moves to width - 1 - b: at width 16, 0x8005 becomes 0xA001.
                for (int b = 0; b < model.width; ++b)
                    if (model.poly & (1u << b))
                        poly |= 1u << (model.width - 1 - b);
                reg = ((reg & 1) != in) ? (reg >> 1) ^ poly : reg >> 1;
            } else {
                // The left shift pushes a bit past the width, which the mask removes; the
                // reflected branch shifts right and needs no mask.
                reg = ((reg & top) != 0) != in ? ((reg << 1) ^ model.poly) & mask : (reg << 1) & mask;
            }
        }
    return reg;
}

const std::vector<const Crc*>& every_engine()
{
    // An engine added here goes through both comparisons with bit_by_bit; its check value has to
    // be added to KnownCheckValues separately.
    static const std::vector<const Crc*> engines = {&crc32_zlib_engine(), &crc32_ogg_engine(), &crc16_flac_engine(),
                                                    &crc8_flac_engine(), &crc16_lame_engine()};
    return engines;
}

// Every length around the eight-byte steps and where the CPU's fold takes
// over, from registers with every bit in play.
TEST(Crc, EveryLengthAgreesWithTheBitByBitDefinition)
{
    const std::vector<unsigned char> bytes = random_bytes(1100, 7);
    for (const Crc* crc : every_engine()) {
        // Start values are cut to the register's width: 0x89ABCDEF becomes 0xCDEF for 16 bits and
        // 0xEF for 8.
        const std::uint32_t mask = crc->model().width == 32 ? ~0u : (1u << crc->model().width) - 1;
        // Lengths run singly from 0 to 40, by 37 to 262, singly again to 340, then by 37 up to
        // 1080.
        for (const std::uint32_t start : {0u, 0xFFFFFFFFu, 0x89ABCDEFu})
            for (std::size_t length = 0; length <= bytes.size(); length += length < 40 || (length > 240 && length < 340) ? 1 : 37) {
                const std::span<const unsigned char> part(bytes.data(), length);
                EXPECT_EQ(crc->advance(start & mask, part), bit_by_bit(crc->model(), start & mask, part))
                    << "width " << crc->model().width << ", " << length << " bytes";
            }
    }
}

TEST(Crc, ZeroBytesInOneStep)
{
    for (const Crc* crc : every_engine()) {
        // The start must not be 0: a zero register stays 0 over any number of zero bytes, so the
        // comparison would prove nothing.
        const std::uint32_t start = 0x1234567u & (crc->model().width == 32 ? ~0u : (1u << crc->model().width) - 1);
        for (const std::size_t count : {0, 1, 3, 4, 5, 8, 1000, 65537}) {
            const std::vector<unsigned char> zeros(count, 0);
            EXPECT_EQ(crc->advance_zeros(start, count), bit_by_bit(crc->model(), start, zeros))
                << "width " << crc->model().width << ", " << count << " zeros";
        }
    }
}

std::string hex(const std::array<unsigned char, 16>& digest)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char b : digest)
        out += {digits[b >> 4], digits[b & 15]};
    return out;
}

// RFC 1321's test suite, each text added whole and split at every byte;
// a copy taken midway goes on as the original does.
TEST(Md5, TheRfcTestSuiteInAnyPieces)
{
    // The 62-character text leaves no room in its 64-byte block for the padding and length, which
    // spill into a second; the 80 digits fill more than one block by themselves.
    const std::pair<std::string, std::string> suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [text, expected] : suite) {
        const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(text.data()), text.size());
        // Both ends are included, so an empty piece is added first or last; the empty text gets
        // one round with two empty pieces.
        for (std::size_t split = 0; split <= bytes.size(); ++split) {
            Md5 md5;
            md5.add(bytes.first(split));
            const Md5 copy = md5;
            md5.add(bytes.subspan(split));
            EXPECT_EQ(hex(md5.digest()), expected) << '"' << text << "\" split at " << split;
            Md5 went_on = copy;
            went_on.add(bytes.subspan(split));
            // This asks md5 for its digest a second time, so digest() must give the same answer
            // when repeated.
            EXPECT_EQ(went_on.digest(), md5.digest());
        }
    }
}

struct Case {
    const Crc* crc;
    std::size_t size;
    // An index given twice means two CRs before the same LF. Keep the indices ascending, since the
    // result is compared in order.
    std::vector<std::size_t> lost_at;  // indices into the LFs of the original
};

class SearchFinds : public ::testing::TestWithParam<Case> {};

// The original's CRs are dropped before the chosen LFs; the search must
// give exactly those back among its fits, and each fit must make the
// checksum match.
TEST_P(SearchFinds, TheLostCrs)
{
    const Case& c = GetParam();
    // The seed is size plus number of lost CRs, so cases equal in both share their bytes: 3000
    // with {5}, {12} or {44} all use seed 3001.
    const std::vector<unsigned char> repaired = random_bytes(c.size, static_cast<unsigned>(c.size + c.lost_at.size()));
    const std::vector<std::size_t> lfs = lf_positions(repaired);
    std::vector<std::size_t> truth;
    // at() throws when the message has too few LFs, so a new case needs indices well below about
    // size / 40.
    for (const std::size_t i : c.lost_at)
        truth.push_back(lfs.at(i));
    const std::vector<unsigned char> original = with_crs(repaired, truth);
    const CrSearch search{.head = {}, .message = repaired, .candidates = lfs, .lost = truth.size(), .expected = c.crc->of(original)};
    const SearchResult result = search_crs(*c.crc, search);
    EXPECT_NE(std::find(result.fits.begin(), result.fits.end(), truth), result.fits.end());
    for (const auto& fit : result.fits)
        EXPECT_EQ(c.crc->of(with_crs(repaired, fit)), search.expected);
    // A second fit by chance is unlikely here: about 125 LFs in 5000 bytes give some 333,000 ways
    // to place three CRs, against 2^32 checksums. Narrower checksums may have several fits, so for
    // them it is enough that the truth is among them.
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
    // With an LF in about every four bytes there are some 5000 candidates, and pairs alone already
    // far exceed the cap of 10000. The expected 0 is not taken from any original, so no fit is
    // planted.
    const CrSearch search{.head = {}, .message = repaired, .candidates = lf_positions(repaired), .lost = 12, .expected = 0};
    const SearchResult result = search_crs(crc32_zlib_engine(), search, {.max_combinations = 10000});
    EXPECT_FALSE(result.complete);
    EXPECT_TRUE(result.fits.empty());
}

}  // namespace
}  // namespace kelbrin::formats
