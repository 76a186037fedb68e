// kelbrin -g end to end on files of the format layer: a PNG whose chunks
// lost CRs comes back byte for byte, with the line that says so.
#include "formats/common/crc.h"
#include "program.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <filesystem>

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

}  // namespace
}  // namespace kelbrin
