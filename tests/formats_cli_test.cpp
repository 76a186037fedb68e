// kelbrin -g end to end on files of the format layer: a PNG whose chunks
// lost CRs comes back byte for byte, with the line that says so.
#include "formats/common/crc.h"
#include "tests/gzip_data.h"
#include "tests/program.h"
#include "tests/texts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>

namespace kelbrin {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

std::string be32(std::uint32_t v)
{
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The small PNG fixture with a text chunk holding two CR LF pairs before its end chunk.
std::string png_with_text()
{
    const std::string png = read_file(fs::path(KELBRIN_FIXTURE_DIR) / "formats" / "small.png");
    const std::string body = std::string("tEXtComment\0line one\r\nline two\r\n", 33);
    const auto crc = formats::crc32_zlib_engine().of({reinterpret_cast<const unsigned char*>(body.data()), body.size()});
    const std::string chunk = be32(static_cast<std::uint32_t>(body.size() - 4)) + body + be32(crc);
    return png.substr(0, png.size() - 12) + chunk + png.substr(png.size() - 12);
}

TEST(FormatsCli, PngCookedCarefullyOrCrLostComesBackWhole)
{
    ScratchDir dir;
    const std::string original = png_with_text();
    for (const bool careful : {true, false}) {
        write_file(dir / "in.png", careful ? carefully_cooked(original) : crs_lost(original));
        fs::remove(dir / "out.png");
        const Outcome outcome = run_kelbrin({.args = {"-g", "in.png", "out.png"}, .cwd = dir.path()});
        EXPECT_EQ(outcome.exit_status, 0);
        EXPECT_EQ(outcome.err, "");
        EXPECT_NE(outcome.out.find("Guided repair: PNG: 2 chunks made whole; 3 CRs put back, each placed by the "
                                   "checksum of its chunk.\n"),
                  std::string::npos)
            << outcome.out;
        EXPECT_EQ(read_file(dir / "out.png"), original);
    }
}

// A chunk whose checksum no placing of its CRs matches (a byte of it changed
// besides): -g writes nothing and says which chunk, with nothing about an
// output that is not kept.
TEST(FormatsCli, PngThatCannotBeRestoredIsRefused)
{
    ScratchDir dir;
    std::string original = png_with_text();
    original[original.find("line two")] = 'L';
    write_file(dir / "in.png", carefully_cooked(original));
    const Outcome outcome = run_kelbrin({.args = {"-g", "in.png", "out.png"}, .cwd = dir.path()});
    EXPECT_EQ(outcome.exit_status, 5);
    EXPECT_EQ(outcome.err, "kelbrin: in.png: Guided repair: PNG: 1 of 2 short chunks not restored (the first: tEXt "
                           "chunk at byte 213, 2 bytes short: no placement of the lost CRs fits its CRC-32); nothing "
                           "written\n");
    EXPECT_FALSE(fs::exists(dir / "out.png"));
}

TEST(FormatsCli, WholePngSaysNothingCameUpShort)
{
    ScratchDir dir;
    write_file(dir / "in.png", cooked(png_with_text()));  // blind: the plain repair gives it back
    const Outcome outcome = run_kelbrin({.args = {"-g", "in.png", "out.png"}, .cwd = dir.path()});
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_NE(outcome.out.find("Guided repair: PNG: no chunk comes up short; the output is the plain repair's.\n"),
              std::string::npos)
        << outcome.out;
    EXPECT_EQ(read_file(dir / "out.png"), png_with_text());
}

// A ZIP archive made by zip, from this tree's own documentation and a
// text with CR LF line ends stored as it is: the archive has CR LF pairs
// of its own, which careful cooking keeps and the plain repair would drop.
std::string zip_of_documentation(const ScratchDir& dir)
{
    const std::string command = "cd '" + dir.path().string() + "' && cp '" KELBRIN_SOURCE_DIR
                                "'/doc/*.md . && printf 'one\\r\\ntwo\\r\\n' > dos.txt && zip -q -9 docs.zip *.md && "
                                "zip -q -0 docs.zip dos.txt";
    if (std::system(command.c_str()) != 0)
        return "";
    return read_file(dir / "docs.zip");
}

// What a ZIP's own structure says decides in every mode: cooked blindly,
// the plain repair is right; cooked carefully or with CRs lost, --check
// sends it to -g, and -g and -i -g give it back byte for byte.
TEST(FormatsCli, ZipVerdictAndRestorationInEveryMode)
{
    ScratchDir dir;
    const std::string original = zip_of_documentation(dir);
    if (original.empty())
        GTEST_SKIP() << "zip not found (Debian: apt-get install zip)";
    write_file(dir / "blind.zip", cooked(original));
    const Outcome blind = run_kelbrin({.args = {"-q", "--check", "blind.zip"}, .cwd = dir.path()});
    EXPECT_EQ(blind.exit_status, 0) << blind.out;
    for (const bool careful : {true, false}) {
        const std::string damaged = careful ? carefully_cooked(original) : crs_lost(original);
        write_file(dir / "in.zip", damaged);
        const Outcome checked = run_kelbrin({.args = {"--check", "in.zip"}, .cwd = dir.path()});
        EXPECT_EQ(checked.exit_status, 4) << checked.out;
        EXPECT_NE(checked.out.find("kelbrin -g in.zip OUTFILE"), std::string::npos) << checked.out;
        fs::remove(dir / "out.zip");
        const Outcome guided = run_kelbrin({.args = {"-q", "-g", "in.zip", "out.zip"}, .cwd = dir.path()});
        EXPECT_EQ(guided.exit_status, 0) << guided.err;
        EXPECT_TRUE(read_file(dir / "out.zip") == original) << careful;
        const Outcome in_place = run_kelbrin({.args = {"-q", "-i", "-g", "in.zip"}, .cwd = dir.path()});
        EXPECT_EQ(in_place.exit_status, 0) << in_place.err;
        EXPECT_TRUE(read_file(dir / "in.zip") == original) << careful;
    }
}

// An archive larger than the verdicts hold (a 5 MiB stored member of
// random bytes, no CR LF pair in it, and a small text that lost its two):
// --check previews -g, which restores it, and sends it there; it once said
// no repair could make it whole.
TEST(FormatsCli, ZipTooLargeForTheVerdictsIsSentToGuidedRepair)
{
    ScratchDir dir;
    std::mt19937 random(11);
    std::string noise(5 << 20, '\0');
    for (char& c : noise)
        c = static_cast<char>(random());
    for (std::size_t at = 0; at + 1 < noise.size(); ++at)
        if (noise[at] == '\r' && noise[at + 1] == '\n')
            noise[at + 1] = ' ';
    write_file(dir / "noise.bin", noise);
    const std::string command = "cd '" + dir.path().string() +
                                "' && printf 'one\\r\\ntwo\\r\\n' > dos.txt && zip -q -0 large.zip noise.bin dos.txt";
    if (std::system(command.c_str()) != 0)
        GTEST_SKIP() << "zip not found (Debian: apt-get install zip)";
    const std::string original = read_file(dir / "large.zip");
    for (const bool careful : {true, false}) {
        write_file(dir / "in.zip", careful ? carefully_cooked(original) : crs_lost(original));
        const Outcome checked = run_kelbrin({.args = {"--check", "in.zip"}, .cwd = dir.path()});
        EXPECT_EQ(checked.exit_status, 4) << checked.out;
        EXPECT_NE(checked.out.find("  ZIP: -g restores it whole (2 CRs put back).\n"), std::string::npos) << checked.out;
        EXPECT_NE(checked.out.find("kelbrin -g in.zip OUTFILE"), std::string::npos) << checked.out;
        fs::remove(dir / "out.zip");
        const Outcome guided = run_kelbrin({.args = {"-q", "-g", "in.zip", "out.zip"}, .cwd = dir.path()});
        EXPECT_EQ(guided.exit_status, 0) << guided.err;
        EXPECT_TRUE(read_file(dir / "out.zip") == original) << careful;
    }
}

// A small gzip file whose data lost two CRs: --check sends it to -g and
// says what -g does, -g and -i -g give it back byte for byte; with a byte
// changed besides, -g writes nothing and names the member.
TEST(FormatsCli, GzipThatLostCrsComesBackWhole)
{
    ScratchDir dir;
    const std::string original = gzip_with_pairs(40000, 2);
    for (const bool careful : {true, false}) {
        const std::string damaged = careful ? carefully_cooked(original) : crs_lost(original);
        write_file(dir / "in.gz", damaged);
        const Outcome checked = run_kelbrin({.args = {"--check", "in.gz"}, .cwd = dir.path()});
        EXPECT_EQ(checked.exit_status, 4) << checked.out;
        EXPECT_NE(checked.out.find("\n  gzip: 1 member, 1 short.\n"
                                   "  gzip: member 1 at byte 0 short by 2 bytes: restored.\n"
                                   "  gzip: -g restores it whole (2 CRs put back; each member's length and CRC-32 agree).\n"),
                  std::string::npos)
            << checked.out;
        fs::remove(dir / "out.gz");
        const Outcome guided = run_kelbrin({.args = {"-g", "in.gz", "out.gz"}, .cwd = dir.path()});
        EXPECT_EQ(guided.exit_status, 0) << guided.err;
        EXPECT_NE(guided.out.find("Guided repair: gzip: 1 member made whole; 2 CRs put back, each placed by the "
                                  "checksum of its member; each member's length and CRC-32 agree.\n"),
                  std::string::npos)
            << guided.out;
        EXPECT_TRUE(read_file(dir / "out.gz") == original) << careful;
        const Outcome in_place = run_kelbrin({.args = {"-q", "-i", "-g", "in.gz"}, .cwd = dir.path()});
        EXPECT_EQ(in_place.exit_status, 0) << in_place.err;
        EXPECT_TRUE(read_file(dir / "in.gz") == original) << careful;
    }
    std::string changed = crs_lost(original);
    changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x40);
    write_file(dir / "changed.gz", changed);
    const Outcome refused = run_kelbrin({.args = {"-g", "changed.gz", "out2.gz"}, .cwd = dir.path()});
    EXPECT_EQ(refused.exit_status, 5);
    EXPECT_EQ(refused.err, "kelbrin: changed.gz: Guided repair: gzip: 1 of 1 short members not restored (the first: "
                           "member 1 at byte 0, broken: no placement of up to 3 lost CRs gives its length and "
                           "CRC-32); nothing written\n");
    EXPECT_FALSE(fs::exists(dir / "out2.gz"));
}

// A font's table checksums decide its verdict: careful-cooked, the plain
// repair would break it (it was called cooked, and written, before); blind-
// cooked, the plain repair gives it back; CR-lost, -g names the table.
TEST(FormatsCli, FontsAreJudgedByTheirChecksums)
{
    ScratchDir dir;
    const std::string font = read_file(fs::path(KELBRIN_FIXTURE_DIR) / "formats" / "small.ttf");
    write_file(dir / "careful.ttf", carefully_cooked(font));
    write_file(dir / "blind.ttf", cooked(font));
    write_file(dir / "lost.ttf", crs_lost(font));

    const Outcome careful = run_kelbrin({.args = {"--check", "careful.ttf"}, .cwd = dir.path()});
    EXPECT_EQ(careful.exit_status, 5);
    EXPECT_TRUE(careful.out.starts_with("careful.ttf: cooked carefully\n")) << careful.out;
    const Outcome plain = run_kelbrin({.args = {"-q", "careful.ttf", "out.ttf"}, .cwd = dir.path()});
    EXPECT_EQ(plain.exit_status, 5) << plain.err;
    EXPECT_FALSE(fs::exists(dir / "out.ttf"));

    const Outcome blind = run_kelbrin({.args = {"-q", "blind.ttf", "out.ttf"}, .cwd = dir.path()});
    EXPECT_EQ(blind.exit_status, 0) << blind.err;
    EXPECT_EQ(read_file(dir / "out.ttf"), font);

    const Outcome checked = run_kelbrin({.args = {"--check", "lost.ttf"}, .cwd = dir.path()});
    EXPECT_EQ(checked.exit_status, 5);
    EXPECT_NE(checked.out.find("  font: name table at byte 140 short by 3 bytes: not restored (located only).\n"),
              std::string::npos)
        << checked.out;
    const Outcome guided = run_kelbrin({.args = {"-g", "lost.ttf", "out2.ttf"}, .cwd = dir.path()});
    EXPECT_EQ(guided.exit_status, 5);
    EXPECT_EQ(guided.err, "kelbrin: lost.ttf: Guided repair: font: 1 short table located, not restored (the first: "
                          "name table at byte 140, 3 bytes short); nothing written\n");
    EXPECT_FALSE(fs::exists(dir / "out2.ttf"));
}

// A PDF that lost CRs (no CR LF pair left: its line endings call it whole)
// is damaged by its cross-reference table: --check says where, -g writes
// nothing; a whole one with CR LF pairs is left alone by -g as by the
// plain repair.
TEST(FormatsCli, PdfThatLostCrsIsLocated)
{
    ScratchDir dir;
    const std::string pdf = read_file(fs::path(KELBRIN_FIXTURE_DIR) / "formats" / "small.pdf");
    write_file(dir / "lost.pdf", crs_lost(pdf));
    write_file(dir / "whole.pdf", pdf);
    const Outcome checked = run_kelbrin({.args = {"--check", "lost.pdf"}, .cwd = dir.path()});
    EXPECT_EQ(checked.exit_status, 5);
    EXPECT_TRUE(checked.out.starts_with("lost.pdf: damaged\n")) << checked.out;
    EXPECT_NE(checked.out.find("  PDF: object 4 at byte 208 short by 2 bytes: not restored (located only).\n"
                               "  PDF: -g does not restore PDF files: the damage is located, not mended.\n"
                               "  what to do: -g does not restore PDF files; get a whole copy (sent in binary mode)\n"),
              std::string::npos)
        << checked.out;
    EXPECT_EQ(run_kelbrin({.args = {"-q", "--check", "lost.pdf"}, .cwd = dir.path()}).exit_status, 5);
    const Outcome guided = run_kelbrin({.args = {"-q", "-g", "lost.pdf", "out.pdf"}, .cwd = dir.path()});
    EXPECT_EQ(guided.exit_status, 5);
    EXPECT_FALSE(fs::exists(dir / "out.pdf"));
    const Outcome whole = run_kelbrin({.args = {"-q", "-g", "whole.pdf", "out.pdf"}, .cwd = dir.path()});
    EXPECT_EQ(whole.exit_status, 3) << whole.err;
    EXPECT_FALSE(fs::exists(dir / "out.pdf"));
}

// A movie and a program that lost CRs are located like a PDF: --check
// names the box or section, -g writes nothing; whole, with their CR LF
// pairs, -g leaves them alone as the plain repair does. The program keeps
// one CR LF pair of its own (its DOS stub ends CR CR LF) and is located
// all the same.
TEST(FormatsCli, MoviesAndProgramsThatLostCrsAreLocated)
{
    struct Case {
        const char* fixture;
        std::string line;
    };
    const Case cases[] = {
        {"small.m4a", "  MP4: moov/udta/meta/ilst/\u00A9cmt/data box at byte 1743 short by 2 bytes: not restored (located only).\n"
                      "  MP4: -g does not restore MP4 files: the damage is located, not mended.\n"},
        {"small.exe", "  PE: .rdata section at byte 2046 short by 2 bytes: not restored (located only).\n"
                      "  PE: -g does not restore PE files: the damage is located, not mended.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        ScratchDir dir;
        const std::string original = read_file(fs::path(KELBRIN_FIXTURE_DIR) / "formats" / c.fixture);
        write_file(dir / "lost", crs_lost(original));
        write_file(dir / "whole", original);
        const Outcome checked = run_kelbrin({.args = {"--check", "lost"}, .cwd = dir.path()});
        EXPECT_EQ(checked.exit_status, 5);
        EXPECT_TRUE(checked.out.starts_with("lost: damaged\n")) << checked.out;
        EXPECT_NE(checked.out.find(c.line), std::string::npos) << checked.out;
        const Outcome guided = run_kelbrin({.args = {"-q", "-g", "lost", "out"}, .cwd = dir.path()});
        EXPECT_EQ(guided.exit_status, 5);
        EXPECT_FALSE(fs::exists(dir / "out"));
        const Outcome whole = run_kelbrin({.args = {"-q", "-g", "whole", "out"}, .cwd = dir.path()});
        EXPECT_EQ(whole.exit_status, 3) << whole.err;
        EXPECT_FALSE(fs::exists(dir / "out"));
        EXPECT_EQ(run_kelbrin({.args = {"-q", "--check", "whole"}, .cwd = dir.path()}).exit_status, 3);
    }
}

}  // namespace
}  // namespace kelbrin
