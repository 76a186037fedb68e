// The formats the layer only locates (PDF, fonts, JPEG, MP4, PE): a file
// that lost CRs has the unit that came up short named with the bytes it
// lacks; a whole file or its blind-cooked copy once repaired shows nothing;
// a font with a wrong checksum of its own is not taken for one that lost
// bytes.
#include "formats/restore.h"
#include "tests/texts.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kelbrin::formats {
namespace {

namespace fs = std::filesystem;
using namespace testing_support;
using Bytes = std::vector<unsigned char>;

Bytes fixture(const std::string& name)
{
    std::ifstream file(fs::path(KELBRIN_FIXTURE_DIR) / "formats" / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The small JPEG with a comment segment holding two CR LF pairs after its start.
Bytes jpeg_with_comment()
{
    const Bytes picture = fixture("small.jpeg");
    const std::string text = "line one\r\nline two\r\n";
    Bytes comment = {0xFF, 0xFE, 0, static_cast<unsigned char>(text.size() + 2)};
    comment.insert(comment.end(), text.begin(), text.end());
    Bytes out = picture;
    out.insert(out.begin() + 2, comment.begin(), comment.end());
    return out;
}

std::uint32_t be32(const Bytes& b, std::size_t at)
{
    return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

void put32(Bytes& b, std::size_t at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = static_cast<unsigned char>(value >> (24 - 8 * i));
}

void append32(Bytes& b, std::uint32_t value)
{
    b.resize(b.size() + 4);
    put32(b, b.size() - 4, value);
}

// The tables of the small font, as the directory lists them.
struct FontTable {
    std::uint32_t tag, checksum;
    Bytes data;
};

std::vector<FontTable> font_tables(const Bytes& font)
{
    std::vector<FontTable> tables;
    const std::size_t count = std::size_t{font[4]} << 8 | font[5];
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t record = 12 + 16 * i;
        const std::uint32_t offset = be32(font, record + 8);
        tables.push_back({be32(font, record), be32(font, record + 4),
                          Bytes(font.begin() + offset, font.begin() + offset + be32(font, record + 12))});
    }
    return tables;
}

// The small font as a WOFF file: every table deflated where that makes it
// smaller, but the name table (whose CR LF pairs are then lost), kept as it is.
Bytes small_woff()
{
    const Bytes font = fixture("small.ttf");
    const std::vector<FontTable> tables = font_tables(font);
    Bytes woff(44 + 20 * tables.size());
    std::copy_n("wOFF", 4, woff.begin());
    std::copy_n(font.begin(), 4, woff.begin() + 4);  // the font's flavour
    woff[13] = static_cast<unsigned char>(tables.size());
    put32(woff, 16, static_cast<std::uint32_t>(font.size()));
    for (std::size_t i = 0; i < tables.size(); ++i) {
        const FontTable& table = tables[i];
        Bytes stored = table.data;
        uLongf deflated_length = compressBound(table.data.size());
        Bytes deflated(deflated_length);
        if (table.tag != 0x6E616D65 /* name */ &&
            compress2(deflated.data(), &deflated_length, table.data.data(), table.data.size(), 9) == Z_OK &&
            deflated_length < table.data.size())
            stored.assign(deflated.begin(), deflated.begin() + deflated_length);
        const std::size_t record = 44 + 20 * i;
        put32(woff, record, table.tag);
        put32(woff, record + 4, static_cast<std::uint32_t>(woff.size()));
        put32(woff, record + 8, static_cast<std::uint32_t>(stored.size()));
        put32(woff, record + 12, static_cast<std::uint32_t>(table.data.size()));
        put32(woff, record + 16, table.checksum);
        woff.insert(woff.end(), stored.begin(), stored.end());
        woff.resize((woff.size() + 3) / 4 * 4);
    }
    put32(woff, 8, static_cast<std::uint32_t>(woff.size()));
    return woff;
}

// The small font twice in a collection: two directories that share its tables.
Bytes small_collection()
{
    const Bytes font = fixture("small.ttf");
    const std::size_t directory = 12 + 16 * (std::size_t{font[4]} << 8 | font[5]);
    const std::size_t header = 24;  // ttcf, version, 2 fonts, their offsets, padding
    const std::size_t moved = header + 2 * directory;  // where the tables now start, less where they started
    Bytes collection = {'t', 't', 'c', 'f', 0, 1, 0, 0};
    append32(collection, 2);
    append32(collection, header);
    append32(collection, static_cast<std::uint32_t>(header + directory));
    collection.resize(header);
    for (int copy = 0; copy < 2; ++copy) {
        Bytes dir(font.begin(), font.begin() + static_cast<std::ptrdiff_t>(directory));
        for (std::size_t record = 12; record < directory; record += 16)
            put32(dir, record + 8, static_cast<std::uint32_t>(be32(dir, record + 8) + moved - directory));
        collection.insert(collection.end(), dir.begin(), dir.end());
    }
    collection.insert(collection.end(), font.begin() + static_cast<std::ptrdiff_t>(directory), font.end());
    return collection;
}

// The small M4A with a box of free space at its end holding two CR LF
// pairs, its comment's own CRs made spaces.
Bytes m4a_ending_in_free_space()
{
    Bytes movie = fixture("small.m4a");
    std::replace(movie.begin(), movie.end(), static_cast<unsigned char>('\r'), static_cast<unsigned char>(' '));
    const std::string text = "a\r\nb\r\n";
    const Bytes box = {0, 0, 0, static_cast<unsigned char>(8 + text.size()), 'f', 'r', 'e', 'e'};
    movie.insert(movie.end(), box.begin(), box.end());
    movie.insert(movie.end(), text.begin(), text.end());
    return movie;
}

// The small program with its header checksum zeroed (most linkers leave it so).
Bytes exe_without_checksum()
{
    Bytes program = fixture("small.exe");
    const std::size_t checksum_at = (program[0x3C] | program[0x3D] << 8) + 24 + 64;
    std::fill_n(program.begin() + static_cast<std::ptrdiff_t>(checksum_at), 4, 0);
    return program;
}

// The small program with the bytes after its .rdata data padded with text,
// as MSVC pads resources ("PADDINGX"), not zeros: the next section's table
// still places it.
Bytes exe_padded_with_text()
{
    Bytes program = fixture("small.exe");
    const auto le = [&](std::size_t at, int bytes) {
        std::size_t value = 0;
        for (int i = bytes - 1; i >= 0; --i)
            value = value << 8 | program[at + static_cast<std::size_t>(i)];
        return value;
    };
    const std::size_t header = le(0x3C, 4);
    const std::size_t table = header + 24 + le(header + 20, 2);
    for (std::size_t record = table; record < table + 40 * le(header + 6, 2); record += 40)
        if (std::string(program.begin() + static_cast<std::ptrdiff_t>(record),
                        program.begin() + static_cast<std::ptrdiff_t>(record + 6)) == ".rdata") {
            const std::size_t start = le(record + 20, 4);  // its raw data, of which its virtual size is used
            for (std::size_t at = start + le(record + 8, 4); at < start + le(record + 16, 4); ++at)
                program[at] = static_cast<unsigned char>("PADDINGX"[at % 8]);
        }
    return program;
}

struct LocatedCase {
    const char* name;
    Bytes (*original)();
    Kind kind;
    const char* unit;
    std::uint64_t short_by;
};

class Located : public testing::TestWithParam<LocatedCase> {};

TEST_P(Located, TheUnitThatLostCrsIsNamed)
{
    const LocatedCase& c = GetParam();
    const Bytes original = c.original();
    ASSERT_FALSE(original.empty());
    ASSERT_EQ(recognise(original), c.kind);
    EXPECT_TRUE(located_only(c.kind));
    EXPECT_NE(verify(c.kind, original).verdict, Verdict::located);
    // Blind cooking, once repaired, is the file itself.
    EXPECT_NE(verify(c.kind, crs_lost(cooked(original))).verdict, Verdict::located);

    const Bytes lost = crs_lost(original);
    const FormatResult result = restore(c.kind, lost);
    ASSERT_EQ(result.verdict, Verdict::located);
    ASSERT_EQ(result.damaged.size(), 1u);
    EXPECT_EQ(result.damaged.front().unit, c.unit);
    EXPECT_EQ(result.damaged.front().short_by, c.short_by);
    EXPECT_TRUE(result.restore_before.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Formats, Located,
    testing::Values(LocatedCase{"font", [] { return fixture("small.ttf"); }, Kind::font, "name table", 3},
                    LocatedCase{"pdf", [] { return fixture("small.pdf"); }, Kind::pdf, "object 4", 2},
                    LocatedCase{"pdf_xref_stream", [] { return fixture("small-xref-stream.pdf"); }, Kind::pdf,
                                "object 4", 2},
                    LocatedCase{"woff", small_woff, Kind::font, "name table", 3},
                    LocatedCase{"font_collection", small_collection, Kind::font, "name table", 3},
                    LocatedCase{"jpeg", jpeg_with_comment, Kind::jpeg, "comment", 2},
                    // The comment tag's data box, inside the movie's metadata.
                    LocatedCase{"m4a", [] { return fixture("small.m4a"); }, Kind::mp4,
                                "moov/udta/meta/ilst/\u00A9cmt/data box", 2},
                    // The last box: the file ends early.
                    LocatedCase{"m4a_last_box", m4a_ending_in_free_space, Kind::mp4, "free box", 2},
                    // The DOS stub's CR CR LF loses a CR too: not named, the walk starts after it.
                    LocatedCase{"exe", [] { return fixture("small.exe"); }, Kind::pe, ".rdata section", 2},
                    LocatedCase{"exe_without_checksum", exe_without_checksum, Kind::pe, ".rdata section", 2},
                    LocatedCase{"exe_padded_with_text", exe_padded_with_text, Kind::pe, ".rdata section", 2}),
    [](const testing::TestParamInfo<LocatedCase>& info) { return std::string(info.param.name); });

// A font is whole only by the checksum of the whole font; -g never calls a
// file of these formats whole (the verdicts decide such a file).
TEST(LocatedFont, WholeByItsChecksumsAndAWrongChecksumIsNoLoss)
{
    const Bytes font = fixture("small.ttf");
    EXPECT_EQ(verify(Kind::font, font).verdict, Verdict::whole);
    EXPECT_EQ(restore(Kind::font, font).verdict, Verdict::not_recognised);

    Bytes wrong = font;
    wrong[wrong.size() - 5] ^= 0x01;  // inside the last table: its checksum no longer holds
    const FormatResult result = verify(Kind::font, wrong);
    EXPECT_NE(result.verdict, Verdict::located);
    EXPECT_NE(result.verdict, Verdict::whole);
}

// A cross-reference offset a writer got wrong tells nothing of lost bytes.
TEST(LocatedPdf, AnOffsetBeforeItsObjectIsNoLoss)
{
    Bytes pdf = fixture("small.pdf");
    const std::string text(pdf.begin(), pdf.end());
    const std::size_t entry = text.find("00000 n", text.find("xref")) - 11;  // the first object's offset
    pdf[entry + 9] = static_cast<unsigned char>(pdf[entry + 9] - 1);        // one byte early: before "1 0 obj"
    EXPECT_EQ(restore(Kind::pdf, pdf).verdict, Verdict::not_recognised);
}

// A program is whole by its header checksum, when it has one.
TEST(LocatedPe, WholeByItsChecksum)
{
    EXPECT_EQ(verify(Kind::pe, fixture("small.exe")).verdict, Verdict::whole);
    EXPECT_EQ(verify(Kind::pe, exe_without_checksum()).verdict, Verdict::not_recognised);
}

// What a writer leaves after the last box, or a box whose size runs past
// its parent, tells nothing of lost bytes.
TEST(LocatedMp4, AWritersOddSizesAreNoLoss)
{
    Bytes trailing = fixture("small.m4a");
    trailing.insert(trailing.end(), {0, 0, 0, 0, 0, 0});
    EXPECT_EQ(verify(Kind::mp4, trailing).verdict, Verdict::not_recognised);

    Bytes too_long = fixture("small.m4a");
    too_long[3] = static_cast<unsigned char>(too_long[3] + 4);  // the ftyp box: 4 bytes into the next one
    EXPECT_EQ(verify(Kind::mp4, too_long).verdict, Verdict::not_recognised);
}

// Files another format claims stay theirs: "MZ" is asked last.
TEST(LocatedRecognise, ProgramsAndMoviesByTheirHeads)
{
    EXPECT_EQ(recognise(Bytes{'M', 'Z', 0x90, 0, 3, 0, 0, 0}), Kind::pe);
    EXPECT_EQ(recognise(Bytes{0, 0, 0, 0x18, 'f', 't', 'y', 'p'}), Kind::mp4);
    EXPECT_EQ(recognise(fixture("small.zip")), Kind::zip);
    EXPECT_EQ(recognise(Bytes{'M', 'Z'}), Kind::pe);
}

}  // namespace
}  // namespace kelbrin::formats
