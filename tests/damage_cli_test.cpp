// The real binary on files no repair makes whole: --check names them and
// advises only what works, -g writes nothing and says why, -i leaves them
// alone; the files the plain repair does mend still get it.
#include "tests/gzip_data.h"
#include "tests/program.h"
#include "tests/texts.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <random>

namespace kelbrin {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// Whole when zlib inflates it to the end with its CRC-32 and length right.
bool gzip_whole(const std::string& bytes)
{
    z_stream stream{};
    inflateInit2(&stream, 15 + 16);
    std::string out(1 << 16, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    int result = Z_OK;
    while (result == Z_OK) {
        stream.next_out = reinterpret_cast<Bytef*>(out.data());
        stream.avail_out = static_cast<uInt>(out.size());
        result = inflate(&stream, Z_NO_FLUSH);
    }
    inflateEnd(&stream);
    return result == Z_STREAM_END && stream.avail_in == 0;
}

class BeyondRepair : public testing::Test {
protected:
    void SetUp() override
    {
        write_file(dir / "careful.gz", carefully_cooked(original));
        write_file(dir / "blind.gz", cooked(original));
        write_file(dir / "lost.gz", crs_lost(original));
    }
    Outcome run(std::vector<std::string> args) { return run_kelbrin({.args = std::move(args), .cwd = dir.path()}); }

    const std::string original = gzipped(random_bytes(200'000, 4));
    ScratchDir dir;
};

TEST_F(BeyondRepair, CheckNamesTheDamageAndAdvisesNoRepair)
{
    ASSERT_TRUE(gzip_whole(original));
    const Outcome outcome = run({"--check", "careful.gz"});
    EXPECT_EQ(outcome.exit_status, 5);
    EXPECT_EQ(outcome.err, "");
    EXPECT_TRUE(outcome.out.starts_with("careful.gz: cooked carefully\n")) << outcome.out;
    EXPECT_NE(outcome.out.find("  its gzip data is broken as it is and once repaired; every one of its "),
              std::string::npos)
        << outcome.out;
    EXPECT_NE(outcome.out.find("\n  gzip data: broken now (intact up to byte "), std::string::npos) << outcome.out;
    EXPECT_TRUE(outcome.out.ends_with("  what to do: no repair makes it whole: what would tell where the bytes "
                                      "belong is gone; get a whole copy (sent in binary mode)\n"))
        << outcome.out;
    EXPECT_EQ(outcome.out.find("kelbrin -g"), std::string::npos) << outcome.out;
}

TEST_F(BeyondRepair, StatusesOfEachKind)
{
    EXPECT_EQ(run({"-q", "--check", "blind.gz"}).exit_status, 0);
    EXPECT_EQ(run({"-q", "--check", "lost.gz"}).exit_status, 5);
    write_file(dir / "whole.gz", original);
    EXPECT_EQ(run({"-q", "--check", "whole.gz"}).exit_status, 3);
    // Beyond repair outweighs a file that needs the guided repair, and both a file to leave alone.
    EXPECT_EQ(run({"-q", "--check", "whole.gz", "careful.gz", "blind.gz"}).exit_status, 5);
}

// 200 KB of gzip data with 783 LFs: more ways to place its lost CRs than
// -g's search tries.
TEST_F(BeyondRepair, GuidedRepairWritesNothingAndSaysWhy)
{
    const std::string beyond_the_search =
        "kelbrin: careful.gz: Guided repair: gzip: 1 of 1 short members not restored (the first: member 1 at byte 0, "
        "broken: too many ways to try; the search stopped at its cap); nothing written\n";
    const Outcome outcome = run({"-q", "-g", "careful.gz", "out.gz"});
    EXPECT_EQ(outcome.exit_status, 5);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, beyond_the_search);
    EXPECT_FALSE(fs::exists(dir / "out.gz"));
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"blind.gz", "careful.gz", "lost.gz"}));

    // The whole file, whose own CR LF pairs -g's search cannot put back
    // either: left alone, as the plain repair leaves it.
    write_file(dir / "whole.gz", original);
    const Outcome whole = run({"-q", "-g", "whole.gz", "out.gz"});
    EXPECT_EQ(whole.exit_status, 3) << whole.err;
    EXPECT_TRUE(whole.err.starts_with("kelbrin: whole.gz: not damaged: ")) << whole.err;
    EXPECT_FALSE(fs::exists(dir / "out.gz"));
    fs::remove(dir / "whole.gz");

    // To standard output from a file: judged before anything goes out.
    const Outcome piped = run({"-q", "-g", "careful.gz", "-"});
    EXPECT_EQ(piped.exit_status, 5);
    EXPECT_EQ(piped.out, "");
    EXPECT_EQ(piped.err, beyond_the_search);
}

TEST_F(BeyondRepair, GuidedRepairOfABlindCookedFileIsThePlainOne)
{
    const Outcome outcome = run({"-g", "blind.gz", "out.gz"});
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_NE(outcome.out.find("Guided repair: gzip: no member comes up short; the output is the plain repair's.\n"),
              std::string::npos)
        << outcome.out;
    EXPECT_EQ(read_file(dir / "out.gz"), original);
}

TEST_F(BeyondRepair, BatchRefusesItAndGoesOn)
{
    fs::create_directory(dir / "fixed");
    const Outcome outcome = run({"-q", "-g", "-t", "fixed", "careful.gz", "blind.gz"});
    EXPECT_EQ(outcome.exit_status, 5);
    EXPECT_FALSE(fs::exists(dir / "fixed" / "careful.gz"));
    EXPECT_EQ(read_file(dir / "fixed" / "blind.gz"), original);
}

TEST_F(BeyondRepair, InPlaceLeavesItAloneEvenForced)
{
    for (const auto& flags : std::vector<std::vector<std::string>>{{"-i"}, {"-i", "-g"}, {"-i", "-f"}, {"-r", "-i", "-g"}}) {
        std::vector<std::string> args = flags;
        args.insert(args.end(), {"careful.gz", "blind.gz"});
        if (flags.front() == "-r")
            args = {"-r", "-i", "-g", "."};
        write_file(dir / "blind.gz", cooked(original));
        const Outcome outcome = run(args);
        // Without -g it is left for -g to try; -g's search gives up on it.
        const bool guided = std::find(args.begin(), args.end(), "-g") != args.end();
        EXPECT_EQ(outcome.exit_status, guided ? 5 : 4) << outcome.err;
        EXPECT_NE(outcome.out.find(guided ? "careful.gz: left alone: gzip: -g cannot restore it whole\n"
                                          : "careful.gz: left alone: cooked carefully: use -g\n"),
                  std::string::npos)
            << outcome.out;
        EXPECT_EQ(read_file(dir / "careful.gz"), carefully_cooked(original));
        EXPECT_EQ(read_file(dir / "blind.gz"), original);
    }
}

// Random-like data with CR LF pairs of its own, called not damaged: -g
// leaves it alone as the plain repair does (it once wrote the plain repair,
// without those CRs, with status 0).
TEST(WholeData, GuidedRepairKeepsItsOwnCrLfPairs)
{
    ScratchDir dir;
    std::string data = random_bytes(300'000, 5);
    ASSERT_NE(data.find("\r\n"), std::string::npos);
    write_file(dir / "whole.bin", data);
    for (const auto& args : std::vector<std::vector<std::string>>{{"-q", "whole.bin", "out.bin"},
                                                                   {"-q", "-g", "whole.bin", "out.bin"}}) {
        const Outcome outcome = run_kelbrin({.args = args, .cwd = dir.path()});
        EXPECT_EQ(outcome.exit_status, 3) << outcome.err;
        EXPECT_TRUE(outcome.err.starts_with("kelbrin: whole.bin: not damaged: ")) << outcome.err;
        EXPECT_FALSE(fs::exists(dir / "out.bin"));
    }
    EXPECT_EQ(read_file(dir / "whole.bin"), data);
}

// MPEG audio whose CR NUL pairs lost their NUL (inetutils-ftp, tnftp): the
// guided repair would put CRs back in wrong places, so it writes nothing.
TEST(BeyondRepairAudio, CrNulToCrIsRefusedByTheGuidedRepair)
{
    ScratchDir dir;
    const std::string tone = read_file(fs::path(KELBRIN_SAMPLE_DIR) / "tone.mp3");
    std::string song;
    for (int i = 0; i < 40; ++i)
        song += tone;
    write_file(dir / "song.mp3", cr_nul_to_cr(cooked(song)));
    const Outcome check = run_kelbrin({.args = {"--check", "song.mp3"}, .cwd = dir.path()});
    EXPECT_EQ(check.exit_status, 5);
    EXPECT_TRUE(check.out.starts_with("song.mp3: CR NUL turned into CR\n")) << check.out;
    const Outcome guided = run_kelbrin({.args = {"-q", "-g", "song.mp3", "out.mp3"}, .cwd = dir.path()});
    EXPECT_EQ(guided.exit_status, 5);
    EXPECT_TRUE(guided.err.starts_with("kelbrin: song.mp3: CR NUL turned into CR: no CR in it is followed by a NUL "
                                       "where about "))
        << guided.err;
    EXPECT_FALSE(fs::exists(dir / "out.mp3"));
}

// The plain repair into a new file, a mirror or standard output is kept
// only where the file's own evidence says it is right: a careful-cooked gzip
// (which the plain repair breaks) gets nothing, in every mode, and so does
// a whole one whose CR LF pairs belong to it; the blind-cooked one is
// repaired as ever; --any-verdict insists.
TEST_F(BeyondRepair, PlainRepairKeptOnlyWhereItIsRight)
{
    write_file(dir / "whole.gz", original);
    ASSERT_NE(original.find("\r\n"), std::string::npos);
    fs::create_directory(dir / "fixed");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* kept_at;     // where a kept repair is; "-" standard output
        std::string kept;        // empty: nothing there
        const char* says;        // in the error line
    };
    const std::string plain_of_whole = [&] {
        std::string out;
        for (std::size_t i = 0; i < original.size(); ++i)
            if (!(original[i] == '\r' && i + 1 < original.size() && original[i + 1] == '\n'))
                out += original[i];
        return out;
    }();
    const Case cases[] = {
        {{"careful.gz", "out.gz"}, 4, "out.gz", "", ": cooked carefully: "},
        {{"-f", "careful.gz", "out.gz"}, 4, "out.gz", "", ": cooked carefully: "},
        {{"-t", "fixed", "careful.gz"}, 4, "fixed/careful.gz", "", ": cooked carefully: "},
        {{"careful.gz", "-"}, 4, "-", "", ": cooked carefully: "},
        {{"lost.gz", "out.gz"}, 4, "out.gz", "", ": CRs lost: "},
        {{"whole.gz", "out.gz"}, 3, "out.gz", "", "(--any-verdict writes the plain repair anyway)"},
        {{"whole.gz", "-"}, 3, "-", "", ": not damaged: "},
        {{"--any-verdict", "whole.gz", "out.gz"}, 0, "out.gz", plain_of_whole, ""},
        {{"blind.gz", "out.gz"}, 0, "out.gz", original, ""},
        {{"blind.gz", "-"}, 0, "-", original, ""},
        {{"-t", "fixed", "blind.gz"}, 0, "fixed/blind.gz", original, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        fs::remove(dir / "out.gz");
        fs::remove(dir / "fixed/careful.gz");
        fs::remove(dir / "fixed/blind.gz");
        std::vector<std::string> args = {"-q"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome outcome = run_kelbrin({.args = args, .cwd = dir.path()});
        EXPECT_EQ(outcome.exit_status, c.status) << outcome.err;
        const bool to_standard_output = std::string(c.kept_at) == "-";
        if (to_standard_output) {
            EXPECT_TRUE(outcome.out == c.kept) << outcome.out.size() << " bytes on standard output";
        } else {
            EXPECT_EQ(fs::exists(dir / c.kept_at), !c.kept.empty());
            if (!c.kept.empty()) {
                EXPECT_TRUE(read_file(dir / c.kept_at) == c.kept);
            }
        }
        EXPECT_NE(outcome.err.find(c.says), std::string::npos) << outcome.err;
        if (c.status != 0 && !std::string(c.says).empty()) {
            EXPECT_TRUE(outcome.err.find("nothing written") != std::string::npos) << outcome.err;
        }
    }
}

// A file cooked twice gets the plain repair twice, from a file into a new
// file or standard output; read from a pipe, its second repair cannot be
// made, and nothing is written.
TEST(CookedTwice, RepairedTwiceWhereItCanBeReadAgain)
{
    ScratchDir dir;
    const std::string original = random_bytes(30'000, 9);  // a pipe of the tests holds 64 KiB
    const std::string twice = cooked(cooked(original));
    write_file(dir / "twice.bin", twice);
    const Outcome to_file = run_kelbrin({.args = {"-q", "twice.bin", "out.bin"}, .cwd = dir.path()});
    EXPECT_EQ(to_file.exit_status, 0) << to_file.err;
    EXPECT_TRUE(read_file(dir / "out.bin") == original);
    const Outcome to_pipe = run_kelbrin({.args = {"-q", "twice.bin", "-"}, .cwd = dir.path()});
    EXPECT_EQ(to_pipe.exit_status, 0) << to_pipe.err;
    EXPECT_TRUE(to_pipe.out == original);
    const Outcome from_pipe =
        run_kelbrin({.args = {"-q", "-", "again.bin"}, .cwd = dir.path(), .standard_input = twice});
    EXPECT_EQ(from_pipe.exit_status, 1);
    EXPECT_EQ(from_pipe.err, "kelbrin: standard input: cooked twice: read from a pipe, it can be repaired only once; "
                             "save it to a file and repair that; nothing written\n");
    EXPECT_FALSE(fs::exists(dir / "again.bin"));
}

// Each kind on MPEG audio: its name, its status, and what -i does with it.
TEST(BeyondRepairAudio, EachKindNamedWithItsStatus)
{
    ScratchDir dir;
    const std::string tone = read_file(fs::path(KELBRIN_SAMPLE_DIR) / "tone.mp3");
    std::string song;
    for (int i = 0; i < 40; ++i)
        song += tone;
    struct Case {
        const char* file;
        std::string bytes;
        const char* verdict;
        int status;
        const char* in_place;  // the -i line
        int in_place_status;
        std::string plain_kept;  // what `kelbrin FILE OUT` writes; empty: nothing
    };
    // What each mode then does: its exit status with -i, and what the plain
    // repair into a new file keeps (nothing where its verdict says it is
    // wrong; without the line end a line-based client appended).
    const std::string nothing;
    const Case cases[] = {
        {"blind.mp3", cooked(song), "cooked", 0, "blind.mp3: would fix 11800 drunk spots.\n", 0, song},
        {"careful.mp3", carefully_cooked(song), "cooked carefully", 4,
         "careful.mp3: left alone: cooked carefully: use -g", 4, nothing},
        {"to-lf.mp3", every_cr_to_lf(song), "every CR turned into LF", 5,
         "to-lf.mp3: left alone: every CR turned into LF: no repair makes it whole", 5, nothing},
        {"removed.mp3", crs_removed(song), "CRs removed", 5,
         "removed.mp3: left alone: CRs removed: no repair makes it whole", 5, nothing},
        {"appended.mp3", song + "\n", "a line end appended", 0,
         "appended.mp3: would fix 0 drunk spots.\nappended.mp3: dropped the LF a line-based client appended after "
         "its last frame or tag.\n",
         0, song},
        {"blind-appended.mp3", cooked(song) + "\r\n", "cooked", 0,
         "blind-appended.mp3: would fix 11801 drunk spots.\nblind-appended.mp3: dropped the LF a line-based client "
         "appended after its last frame or tag.\n",
         0, song},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        write_file(dir / c.file, c.bytes);
        const Outcome check = run_kelbrin({.args = {"--check", c.file}, .cwd = dir.path()});
        EXPECT_EQ(check.exit_status, c.status);
        EXPECT_TRUE(check.out.starts_with(std::string(c.file) + ": " + c.verdict + "\n")) << check.out;
        const std::string out = std::string(c.file) + ".out";
        const Outcome plain = run_kelbrin({.args = {"-q", c.file, out}, .cwd = dir.path()});
        EXPECT_EQ(plain.exit_status, c.plain_kept.empty() ? c.in_place_status : 0) << plain.err;
        EXPECT_EQ(fs::exists(dir / out), !c.plain_kept.empty());
        if (!c.plain_kept.empty()) {
            EXPECT_TRUE(read_file(dir / out) == c.plain_kept);
        }
        const Outcome in_place = run_kelbrin({.args = {"-q", "-i", c.file}, .cwd = dir.path()});
        EXPECT_EQ(in_place.exit_status, c.in_place_status);
        EXPECT_TRUE(read_file(dir / c.file) == (c.in_place_status != 0 ? c.bytes : song));
    }
    // The -i lines, from a dry run of the originals.
    for (const Case& c : cases)
        write_file(dir / c.file, c.bytes);
    std::vector<std::string> args = {"-i", "-n"};
    for (const Case& c : cases)
        args.push_back(c.file);
    const Outcome dry = run_kelbrin({.args = args, .cwd = dir.path()});
    for (const Case& c : cases)
        EXPECT_NE(dry.out.find(c.in_place), std::string::npos) << c.file << "\n" << dry.out;
}

}  // namespace
}  // namespace kelbrin

namespace kelbrin {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

std::string le32(std::uint32_t value)
{
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return bytes;
}

// An APEv2 tag at the end that lost a CR of its own says it is a byte longer
// than what is left: that is a tag that lost CRs, not a file cut short (it
// was once taken for an ID3v2 tag running past the end); and one with no
// header of its own, whose CR the plain repair took out, is mended too (-g
// once gave it back a byte short, with status 0). Where the tag's CRs are
// the only ones the song lost (a song of no CR LF pairs of its own), it was
// called whole, and a careful-cooked one got the plain repair with status 0:
// the tag now starts inside the last frame, and that names the damage.
TEST(TagAtTheEnd, ApeTagThatLostACrIsMended)
{
    ScratchDir dir;
    std::string song;
    for (int i = 0; i < 40; ++i)
        song += read_file(fs::path(KELBRIN_SAMPLE_DIR) / "tone.mp3");
    const std::string song_of_no_crlf = read_file(fs::path(KELBRIN_FIXTURE_DIR) / "cbr-44k-stereo-id3v2.mp3");
    ASSERT_EQ(song_of_no_crlf.find("\r\n"), std::string::npos);
    const std::string value = "Hello\r\nWorld\r\nagain";
    const std::string items = le32(static_cast<std::uint32_t>(value.size())) + le32(0) + std::string("Title", 6) + value;
    const auto size = static_cast<std::uint32_t>(items.size() + 32);
    auto ape = [&](std::uint32_t flags) {
        return "APETAGEX" + le32(2000) + le32(size) + le32(1) + le32(flags) + std::string(8, '\0');
    };
    const std::string with_header = ape(0xA0000000) + items + ape(0x80000000);
    const std::string footer_only = items + ape(0);
    struct Case {
        const char* name;
        std::string original;
        std::string (*damage)(const std::string&);
        const char* verdict;
    };
    const Case cases[] = {
        {"lost.mp3", song + with_header, crs_lost, "CRs lost"},
        {"careful.mp3", song + with_header, carefully_cooked, "cooked carefully"},
        {"footer-only-careful.mp3", song + footer_only, carefully_cooked, "cooked carefully"},
        {"only-tag-lost.mp3", song_of_no_crlf + with_header, crs_lost, "CRs lost"},
        {"only-tag-careful.mp3", song_of_no_crlf + with_header, carefully_cooked, "cooked carefully"},
        {"only-tag-footer-only-lost.mp3", song_of_no_crlf + footer_only, crs_lost, "CRs lost"},
        {"only-tag-footer-only-careful.mp3", song_of_no_crlf + footer_only, carefully_cooked, "cooked carefully"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(dir / c.name, c.damage(c.original));
        const Outcome check = run_kelbrin({.args = {"--check", c.name}, .cwd = dir.path()});
        EXPECT_EQ(check.exit_status, 4);
        EXPECT_TRUE(check.out.starts_with(std::string(c.name) + ": " + c.verdict + "\n")) << check.out;
        const Outcome plain = run_kelbrin({.args = {"-q", c.name, "plain.mp3"}, .cwd = dir.path()});
        EXPECT_EQ(plain.exit_status, 4) << plain.err;
        EXPECT_FALSE(fs::exists(dir / "plain.mp3"));
        const Outcome guided = run_kelbrin({.args = {"-q", "-g", c.name, "out.mp3"}, .cwd = dir.path()});
        EXPECT_EQ(guided.exit_status, 0) << guided.err;
        EXPECT_TRUE(read_file(dir / "out.mp3") == c.original);
        fs::remove(dir / "out.mp3");
    }
}

// ID3v1 (track 13 before genre 10 makes a CR LF pair) and Lyrics3v2 tags
// at the end that lost CRs of their own, in a song of no CR LF pairs of
// its own: the plain repair once wrote such a file without the tags' CRs
// with status 0 (the tags, measured from the end, were not seen to be
// short). Now the damage is named; -g gives back the ID3v1 and Lyrics3v2
// tags byte for byte, and names the CRs it cannot place where an APEv2 tag
// comes before a Lyrics3v2 tag that lost some.
TEST(TagAtTheEnd, Id3v1AndLyrics3TagsThatLostCrsAreNamed)
{
    ScratchDir dir;
    const std::string song = read_file(fs::path(KELBRIN_FIXTURE_DIR) / "cbr-44k-stereo-id3v2.mp3");
    ASSERT_EQ(song.find("\r\n"), std::string::npos);
    auto field = [](std::string text, std::size_t size) { text.resize(size, '\0'); return text; };
    const std::string id3v1 = "TAG" + field("Title", 30) + field("Artist", 30) + field("Album", 30) + "1999" +
                              field("Comment", 28) + std::string{'\0', '\x0D', '\x0A'};
    ASSERT_EQ(id3v1.size(), 128u);
    const std::string lyrics = "first line\r\nsecond line\r\n";
    const std::string body = "LYRICSBEGINLYR" + std::string(5 - std::to_string(lyrics.size()).size(), '0') +
                             std::to_string(lyrics.size()) + lyrics;
    const std::string lyrics3 = body + std::string(6 - std::to_string(body.size()).size(), '0') + std::to_string(body.size()) + "LYRICS200";
    const std::string items = le32(5) + le32(0) + std::string("Title", 6) + "hello";
    const auto ape_size = static_cast<std::uint32_t>(items.size() + 32);
    auto ape = [&](std::uint32_t flags) { return "APETAGEX" + le32(2000) + le32(ape_size) + le32(1) + le32(flags) + std::string(8, '\0'); };
    struct Case {
        const char* name;
        std::string original;
        int guided_status;  // 0: given back byte for byte; 6: the CRs not put back named
    };
    const Case cases[] = {
        {"id3v1", song + id3v1, 0},
        {"lyrics3-id3v1", song + lyrics3 + id3v1, 0},
        {"ape-lyrics3-id3v1", song + ape(0xA0000000) + items + ape(0x80000000) + lyrics3 + id3v1, 6},
    };
    for (const Case& c : cases) {
        for (const bool careful : {false, true}) {
            const std::string name = std::string(c.name) + (careful ? "-careful.mp3" : "-lost.mp3");
            const char* verdict = careful ? "cooked carefully" : "CRs lost";
            SCOPED_TRACE(name);
            write_file(dir / name, careful ? carefully_cooked(c.original) : crs_lost(c.original));
            const Outcome check = run_kelbrin({.args = {"--check", name}, .cwd = dir.path()});
            EXPECT_TRUE(check.out.starts_with(name + ": " + verdict + "\n")) << check.out;
            const Outcome plain = run_kelbrin({.args = {"-q", name, "plain.mp3"}, .cwd = dir.path()});
            EXPECT_EQ(plain.exit_status, 4) << plain.err;
            EXPECT_FALSE(fs::exists(dir / "plain.mp3"));
            const Outcome guided = run_kelbrin({.args = {"-g", name, "out.mp3"}, .cwd = dir.path()});
            EXPECT_EQ(guided.exit_status, c.guided_status) << guided.err;
            if (c.guided_status == 0)
                EXPECT_TRUE(read_file(dir / "out.mp3") == c.original);
            else
                EXPECT_NE(guided.out.find("\nNot restored: "), std::string::npos) << guided.out;
            fs::remove(dir / "out.mp3");
        }
    }
}

// An ID3v2 tag holding CR LF pairs between two songs, or right before
// another ID3v2 tag (a song's own, mid-stream or at the start). The frame
// after the tags shows what they lost and -g puts it back: the file comes
// back byte for byte (a whole one too, which the plain repair would break),
// and -i -g puts it in place. A tag between songs larger than -g holds
// until the frame after it is not restored: the damage is named by
// --check, a whole file is not written by -g (status 3: it would lose the
// tag's own CRs), a damaged one is written with the lost CRs named (status
// 6), and -i -g leaves it alone (status 5).
TEST(TagBeforeSongOrTag, RestoredBetweenFramesAndNamedAtTheStart)
{
    ScratchDir dir;
    const std::string song = read_file(fs::path(KELBRIN_FIXTURE_DIR) / "cbr-44k-stereo-id3v2.mp3");
    ASSERT_EQ(song.find("\r\n"), std::string::npos);
    const std::size_t song_tag = 10 + (std::size_t{static_cast<unsigned char>(song[8])} << 7) + static_cast<unsigned char>(song[9]);
    ASSERT_TRUE(song.starts_with("ID3") && song[6] == 0 && song[7] == 0);
    const std::string audio = song.substr(song_tag);
    const std::string title = std::string(1, '\0') + "second\r\nsong\r\nwith lines";
    const std::string frame = "TIT2" + std::string{'\0', '\0', '\0', static_cast<char>(title.size())} + std::string(2, '\0') + title;
    const std::string tag = "ID3" + std::string{'\3', '\0', '\0', '\0', '\0', '\0', static_cast<char>(frame.size())} + frame;
    // A tag between songs too large to be held until the frame after it
    // is planned.
    const std::string lines = "a line\r\n" + std::string(1200 * 1024, 'x') + "\r\nanother";
    const auto size32 = [](std::size_t n) {
        return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
    };
    const std::string large_frame = "PRIV" + size32(lines.size()) + std::string(2, '\0') + lines;
    const auto syncsafe = [](std::size_t n) {
        return std::string{static_cast<char>(n >> 21 & 0x7F), static_cast<char>(n >> 14 & 0x7F), static_cast<char>(n >> 7 & 0x7F),
                           static_cast<char>(n & 0x7F)};
    };
    const std::string large_tag = "ID3" + std::string{'\3', '\0', '\0'} + syncsafe(large_frame.size()) + large_frame;
    struct Arrangement {
        const char* name;
        std::string original;
        bool restored;
    };
    const Arrangement arrangements[] = {
        {"between-songs", song + tag + audio, true},
        {"before-a-tag-mid-stream", song + tag + song, true},
        {"before-a-tag-at-the-start", tag + song, true},
        {"large-between-songs", song + large_tag + audio, false},
    };
    struct Damage {
        const char* name;
        std::string (*damage)(const std::string&);
        const char* verdict;
    };
    const Damage damages[] = {
        {"whole", [](const std::string& bytes) { return bytes; }, "not damaged"},
        {"lost", crs_lost, "CRs lost"},
        {"careful", carefully_cooked, "cooked carefully"},
    };
    for (const Arrangement& a : arrangements) {
        for (const Damage& d : damages) {
            const std::string name = std::string(a.name) + "-" + d.name + ".mp3";
            SCOPED_TRACE(name);
            const std::string bytes = d.damage(a.original);
            const bool whole = bytes == a.original;
            write_file(dir / name, bytes);
            const Outcome check = run_kelbrin({.args = {"--check", name}, .cwd = dir.path()});
            EXPECT_TRUE(check.out.starts_with(name + ": " + d.verdict + "\n")) << check.out;
            const Outcome guided = run_kelbrin({.args = {"-g", name, "out.mp3"}, .cwd = dir.path()});
            const Outcome in_place = run_kelbrin({.args = {"-q", "-i", "-g", name}, .cwd = dir.path()});
            if (a.restored) {
                EXPECT_EQ(guided.exit_status, 0) << guided.err;
                EXPECT_TRUE(read_file(dir / "out.mp3") == a.original);
                EXPECT_EQ(in_place.exit_status, 0) << in_place.err;
                EXPECT_TRUE(read_file(dir / name) == a.original);
                fs::remove(dir / "out.mp3");
                continue;
            }
            EXPECT_EQ(guided.exit_status, whole ? 3 : 6) << guided.err;
            if (whole) {
                EXPECT_FALSE(fs::exists(dir / "out.mp3"));
            } else {
                EXPECT_NE(guided.out.find("\nNot restored: 2 lost CRs in tags"), std::string::npos) << guided.out;
                fs::remove(dir / "out.mp3");
            }
            EXPECT_EQ(in_place.exit_status, whole ? 0 : 5) << in_place.err;
            EXPECT_TRUE(read_file(dir / name) == bytes);
        }
    }
    // From a pipe to standard output the output has gone out by the time
    // the verdict comes: the message says so rather than "nothing written".
    // (A whole file whose tag, after a few bytes of junk, -g does not
    // recognise: it would lose the tag's own CRs.)
    const std::string junk_then_tag = std::string(5, '\0') + tag + song;
    const Outcome piped = run_kelbrin({.args = {"-q", "-g", "-", "-"}, .cwd = dir.path(), .standard_input = junk_then_tag});
    EXPECT_EQ(piped.exit_status, 3);
    EXPECT_NE(piped.err.find("; the guided repair on standard output is wrong for it: leave it as it is"), std::string::npos)
        << piped.err;
}

}  // namespace
}  // namespace kelbrin
