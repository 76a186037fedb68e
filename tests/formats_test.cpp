// The format layer on real files: PNGs from Debian packages, Ogg streams
// made with oggenc and flac from a synthetic sound. Each is damaged the two
// ways the plain repair cannot undo (careful cooking, lost CRs), put
// through the plain repair and restored; the result must be the original
// byte for byte.
#include "formats/common/format_result.h"
#include "formats/flac/audio_md5.h"
#include "formats/flac/flac.h"
#include "formats/ogg/ogg.h"
#include "formats/png/png.h"
#include "formats/restore.h"
#include "tests/texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

namespace kelbrin::formats {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;
using testing_support::carefully_cooked;
using testing_support::crs_lost;

Bytes read_file(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void write_file(const fs::path& path, const Bytes& bytes)
{
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The plain repair: the CR of every CR LF pair left out.
Bytes plain_repair(const Bytes& bytes)
{
    Bytes out;
    for (std::size_t i = 0; i < bytes.size(); ++i)
        if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n'))
            out.push_back(bytes[i]);
    return out;
}

std::uint32_t be32(const unsigned char* p)
{
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

void put_be32(Bytes& out, std::uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(v >> shift));
}

// The PNG with its image data split anew into chunks of `size` bytes.
Bytes rechunked(const Bytes& png, std::size_t size)
{
    Bytes out(png.begin(), png.begin() + 8);
    Bytes image;
    bool written = false;
    for (std::size_t pos = 8; pos + 12 <= png.size();) {
        const std::uint32_t length = be32(&png[pos]);
        const std::string type(png.begin() + static_cast<std::ptrdiff_t>(pos) + 4, png.begin() + static_cast<std::ptrdiff_t>(pos) + 8);
        const std::size_t end = pos + 12 + length;
        if (type == "IDAT") {
            image.insert(image.end(), png.begin() + static_cast<std::ptrdiff_t>(pos) + 8, png.begin() + static_cast<std::ptrdiff_t>(pos) + 8 + length);
        } else {
            if (!image.empty() && !written) {
                for (std::size_t at = 0; at < image.size(); at += size) {
                    const std::size_t n = std::min(size, image.size() - at);
                    Bytes chunk{'I', 'D', 'A', 'T'};
                    chunk.insert(chunk.end(), image.begin() + static_cast<std::ptrdiff_t>(at), image.begin() + static_cast<std::ptrdiff_t>(at + n));
                    put_be32(out, static_cast<std::uint32_t>(n));
                    out.insert(out.end(), chunk.begin(), chunk.end());
                    put_be32(out, crc32_zlib_engine().of(chunk));
                }
                written = true;
            }
            out.insert(out.begin() + static_cast<std::ptrdiff_t>(out.size()), png.begin() + static_cast<std::ptrdiff_t>(pos), png.begin() + static_cast<std::ptrdiff_t>(end));
        }
        pos = end;
    }
    return out;
}

// PNGs that Debian packages put on this machine, in a fixed order.
std::vector<fs::path> debian_pngs(std::size_t most)
{
    std::vector<fs::path> found;
    for (const char* root : {"/usr/share"}) {
        std::error_code error;
        for (fs::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error))
            if (it->is_regular_file() && it->path().extension() == ".png" && it->file_size() >= 8192 &&
                it->file_size() <= (4u << 20))
                found.push_back(it->path());
    }
    std::sort(found.begin(), found.end());
    if (found.size() > most) {  // spread over the list, not the first of one folder
        std::vector<fs::path> spread;
        for (std::size_t i = 0; i < most; ++i)
            spread.push_back(found[i * found.size() / most]);
        found = spread;
    }
    return found;
}

struct Tally {
    int files = 0;
    int damaged = 0;  // of them, files with a short unit beyond a PNG's signature
    int exact = 0;
};

// Damages `original` both ways and restores it; counts and checks.
void damage_and_restore(const std::string& name, const Bytes& original, Kind kind, Tally& tally)
{
    for (const bool careful : {true, false}) {
        const Bytes repaired = plain_repair(careful ? carefully_cooked(original) : crs_lost(original));
        ASSERT_EQ(recognise(repaired), kind) << name;
        const FormatResult result = restore(kind, repaired);
        ++tally.files;
        tally.damaged += std::count_if(result.damaged.begin(), result.damaged.end(),
                                       [](const UnitDamage& d) { return d.unit != "signature"; }) > 0;
        const Bytes restored = with_crs(repaired, result.restore_before);
        EXPECT_TRUE(result.made_whole()) << name << (careful ? " careful: " : " CRs lost: ") << report_lines(result).back();
        EXPECT_TRUE(restored == original) << name << (careful ? " careful" : " CRs lost");
        tally.exact += restored == original;
        // Whole means whole: the plain repair's bytes verify as whole exactly when they are the original.
        EXPECT_EQ(verify(kind, repaired).verdict == Verdict::whole, repaired == original) << name;
    }
}

TEST(PngRestore, DebianPngsInChunksOf8KiB)
{
    const std::vector<fs::path> files = debian_pngs(100);
    if (files.empty())
        GTEST_SKIP() << "no PNG of a Debian package on this machine";
    Tally tally;
    for (const fs::path& file : files)
        damage_and_restore(file.string(), rechunked(read_file(file), 8192), Kind::png, tally);
    std::cout << "PNG, 8 KiB chunks: " << tally.exact << " of " << tally.files << " damaged files restored exactly ("
              << tally.damaged << " with chunks short)\n";
}

TEST(PngRestore, DebianPngsAsShipped)
{
    const std::vector<fs::path> files = debian_pngs(100);
    if (files.empty())
        GTEST_SKIP() << "no PNG of a Debian package on this machine";
    Tally tally;
    for (const fs::path& file : files)
        damage_and_restore(file.string(), read_file(file), Kind::png, tally);
    std::cout << "PNG as shipped: " << tally.exact << " of " << tally.files << " damaged files restored exactly ("
              << tally.damaged << " with chunks short)\n";
}

}  // namespace
}  // namespace kelbrin::formats

namespace kelbrin::formats {
namespace {

bool have_tool(const std::string& name)
{
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

// A sound made by sox, encoded by `encode` (with IN and OUT in it): the
// encoded bytes, or nothing where a tool is missing or fails.
Bytes encoded_sound(const std::string& sound, const std::string& encode, const std::string& name)
{
    const fs::path dir = fs::temp_directory_path() / ("kelbrin-formats-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path wav = dir / (name + ".wav");
    const fs::path out = dir / name;
    std::string command = encode;
    command.replace(command.find("IN"), 2, wav.string());
    command.replace(command.find("OUT"), 3, out.string());
    Bytes bytes;
    if (std::system(("sox -R -n -r 44100 -c 2 -b 16 " + wav.string() + " " + sound + " 2>/dev/null").c_str()) == 0 &&
        std::system(command.c_str()) == 0)
        bytes = read_file(out);
    fs::remove_all(dir);
    return bytes;
}

struct Sound {
    const char* name;
    const char* tool;
    const char* sound;   // sox's synth arguments
    const char* encode;  // IN, OUT
};

const Sound ogg_sounds[] = {
    {"vorbis-pink.ogg", "oggenc", "synth 30 pinknoise vol 0.6", "oggenc -Q -q 10 -o OUT IN"},
    {"vorbis-white.ogg", "oggenc", "synth 20 whitenoise vol 0.3", "oggenc -Q -q 8 -o OUT IN"},
    {"vorbis-tones.ogg", "oggenc", "synth 30 sine 200-3000 sine 440 vol 0.4", "oggenc -Q -q 10 -o OUT IN"},
    {"flac-pink.oga", "flac", "synth 20 pinknoise vol 0.5", "flac -s -f --ogg -o OUT IN"},
    {"flac-brown.oga", "flac", "synth 20 brownnoise vol 0.7", "flac -s -f --ogg -o OUT IN"},
};

TEST(OggRestore, SoundsEncodedByOggencAndFlac)
{
    Tally tally;
    int made = 0;
    for (const Sound& s : ogg_sounds) {
        if (!have_tool("sox") || !have_tool(s.tool)) {
            std::cout << "skipped " << s.name << ": needs sox and " << s.tool << "\n";
            continue;
        }
        const Bytes original = encoded_sound(s.sound, s.encode, s.name);
        ASSERT_FALSE(original.empty()) << s.name;
        ++made;
        damage_and_restore(s.name, original, Kind::ogg, tally);
    }
    if (made == 0)
        GTEST_SKIP() << "needs sox with oggenc or flac (Debian: sox, vorbis-tools, flac)";
    std::cout << "Ogg: " << tally.exact << " of " << tally.files << " damaged files restored exactly ("
              << tally.damaged << " with pages short)\n";
}

}  // namespace
}  // namespace kelbrin::formats

namespace kelbrin::formats {
namespace {

const Sound flac_sounds[] = {
    {"pink.flac", "flac", "synth 20 pinknoise vol 0.5", "flac -s -f -o OUT IN"},
    {"white.flac", "flac", "synth 10 whitenoise vol 0.4", "flac -s -f -8 -o OUT IN"},
    {"brown.flac", "flac", "synth 20 brownnoise vol 0.7", "flac -s -f -5 -o OUT IN"},
    {"tones.flac", "flac", "synth 20 sine 200-3000 sine 440 vol 0.4", "flac -s -f -o OUT IN"},
    {"mixed.flac", "flac", "synth 20 pinknoise sine 300 vol 0.5", "flac -s -f -0 -o OUT IN"},
};

// Random 16-bit stereo samples encoded by flac (random samples come out
// as verbatim subframes, which any placement of CRs decodes), with three
// samples of 0x0D0A (a CR LF in the frame) in each of `frames_with_pairs`.
Bytes noise_flac(unsigned seed, int frames_with_pairs)
{
    const fs::path dir = fs::temp_directory_path() / ("kelbrin-noise-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    constexpr std::size_t block = 4096;
    std::mt19937 random(seed);
    std::vector<std::uint16_t> samples(2 * block * 6);
    for (auto& sample : samples)
        sample = static_cast<std::uint16_t>(random());
    for (int frame = 1; frame <= frames_with_pairs; ++frame)
        for (std::size_t i = 0; i < 3; ++i)
            samples[2 * (frame * block + random() % block)] = 0x0D0A;
    std::string raw;
    for (const std::uint16_t sample : samples) {
        raw.push_back(static_cast<char>(sample & 0xFF));
        raw.push_back(static_cast<char>(sample >> 8));
    }
    std::ofstream(dir / "noise.raw", std::ios::binary) << raw;
    const std::string command = "flac -s -f -8 -b 4096 --force-raw-format --endian=little --sign=signed --channels=2 "
                                "--bps=16 --sample-rate=44100 -o " + (dir / "noise.flac").string() + " " +
                                (dir / "noise.raw").string();
    Bytes bytes;
    if (std::system(command.c_str()) == 0)
        bytes = read_file(dir / "noise.flac");
    fs::remove_all(dir);
    return bytes;
}

// A frame of noise-like samples that lost three or four CRs among about 60
// LFs fits its CRC-16 in several ways about half the time, and more than
// one of them decodes: the MD5 of the audio in STREAMINFO picks the way
// that is the original. Every stream is either restored exactly or named
// not restored; the MD5 must have decided some of them.
TEST(FlacRestore, AudioMd5DecidesFramesTwoPlacementsFit)
{
    if (!have_tool("flac"))
        GTEST_SKIP() << "needs flac (Debian: flac)";
    int exact = 0;
    int decided_by_md5 = 0;
    for (unsigned seed = 1; seed <= 8; ++seed) {
        const Bytes original = noise_flac(seed, 2);
        ASSERT_FALSE(original.empty());
        if (flac::check_audio_md5(original) == flac::AudioMd5::not_built_in)
            GTEST_SKIP() << "built without libFLAC: frames two placements fit are named, not restored";
        ASSERT_EQ(flac::check_audio_md5(original), flac::AudioMd5::matches);
        const Bytes repaired = plain_repair(carefully_cooked(original));
        const FormatResult result = restore(Kind::flac, repaired);
        if (result.made_whole()) {
            EXPECT_TRUE(with_crs(repaired, result.restore_before) == original) << "seed " << seed;
            EXPECT_NE(result.confirmation.find("STREAMINFO"), std::string::npos) << "seed " << seed;
            ++exact;
            decided_by_md5 += result.confirmation.find("MD5 chose") != std::string::npos;
        } else {
            EXPECT_EQ(result.verdict, Verdict::not_restored) << "seed " << seed;
            EXPECT_FALSE(result.note.empty()) << "seed " << seed;
        }
    }
    std::cout << "FLAC noise: " << exact << " of 8 restored exactly, " << decided_by_md5 << " of them by the audio's MD5\n";
    EXPECT_GE(decided_by_md5, 1);
}

TEST(FlacRestore, SoundsEncodedByFlac)
{
    if (!have_tool("sox") || !have_tool("flac"))
        GTEST_SKIP() << "needs sox and flac (Debian: sox, flac)";
    Tally tally;
    for (const Sound& s : flac_sounds) {
        const Bytes original = encoded_sound(s.sound, s.encode, s.name);
        ASSERT_FALSE(original.empty()) << s.name;
        damage_and_restore(s.name, original, Kind::flac, tally);
    }
    std::cout << "FLAC: " << tally.exact << " of " << tally.files << " damaged files restored exactly ("
              << tally.damaged << " with frames short)\n";
}

}  // namespace
}  // namespace kelbrin::formats

namespace kelbrin::formats {
namespace {

// Archives: the JARs Debian packages put on this machine, and archives
// made by zip of Debian's files, deflated and stored.
std::vector<std::pair<std::string, Bytes>> zip_archives()
{
    std::vector<std::pair<std::string, Bytes>> archives;
    std::vector<fs::path> jars;
    std::error_code error;
    for (fs::directory_iterator it("/usr/share/java", error), end; !error && it != end; it.increment(error))
        if (it->path().extension() == ".jar" && !it->is_symlink() && it->file_size() >= 100000 && it->file_size() <= (8u << 20))
            jars.push_back(it->path());
    std::sort(jars.begin(), jars.end());
    for (std::size_t i = 0; i < jars.size() && i < 8; ++i)
        archives.emplace_back(jars[i].string(), read_file(jars[i]));
    if (have_tool("zip")) {
        const fs::path dir = fs::temp_directory_path() / ("kelbrin-zip-" + std::to_string(::getpid()));
        fs::create_directories(dir);
        const std::pair<const char*, const char*> made[] = {
            {"docs.zip", "-q -r -9 OUT /usr/share/doc/valgrind /usr/share/doc/git"},
            {"stored.zip", "-q -0 -j OUT /usr/bin/zip /usr/bin/unzip /usr/bin/git /usr/share/pixmaps/debian-logo.png"},
            {"binaries.zip", "-q -j -6 OUT /usr/bin/zip /usr/bin/git /usr/bin/cmake"},
        };
        for (const auto& [name, arguments] : made) {
            std::string command = std::string("zip ") + arguments + " >/dev/null 2>&1";
            command.replace(command.find("OUT"), 3, (dir / name).string());
            if (std::system(command.c_str()) == 0)
                archives.emplace_back(name, read_file(dir / name));
        }
        fs::remove_all(dir);
    }
    return archives;
}

TEST(ZipRestore, JarsAndArchivesMadeByZip)
{
    const auto archives = zip_archives();
    if (archives.empty())
        GTEST_SKIP() << "no JAR in /usr/share/java and no zip (Debian: zip)";
    int files = 0, whole = 0, exact = 0;
    std::uint64_t short_members = 0, restored_members = 0;
    for (const auto& [name, original] : archives) {
        for (const bool careful : {true, false}) {
            const Bytes repaired = plain_repair(careful ? carefully_cooked(original) : crs_lost(original));
            ASSERT_EQ(recognise(repaired), Kind::zip) << name;
            const FormatResult result = restore(Kind::zip, repaired);
            ++files;
            short_members += result.short_units;
            restored_members += result.units_restored;
            EXPECT_TRUE(result.recognised() && result.verdict != Verdict::too_large) << name;
            if (result.made_whole()) {
                ++whole;
                // Made whole means the original, byte for byte.
                const bool same = with_crs(repaired, result.restore_before) == original;
                EXPECT_TRUE(same) << name << (careful ? " careful" : " CRs lost");
                exact += same;
            } else {
                EXPECT_FALSE(result.damaged.empty()) << name << ": not made whole, yet nothing named";
            }
            EXPECT_EQ(verify(Kind::zip, repaired).verdict == Verdict::whole, repaired == original) << name;
        }
    }
    std::cout << "ZIP: " << exact << " of " << files << " damaged archives restored exactly (" << whole
              << " made whole); short units (members and records): " << restored_members << " of " << short_members
              << " restored\n";
}

// ZIP64 (zip -fz: sizes and offsets in extra fields, a ZIP64 end record and
// its locator) and archives written to a pipe (sizes in data descriptors
// after the data, ZIP64 ones of 24 bytes with -fz), stored and deflated:
// each careful-cooked and CR-lost comes back byte for byte. Before, a ZIP64
// header was named and the walk stopped there, and a descriptor after data
// whose sizes the header gave lost the walk.
TEST(ZipRestore, Zip64AndArchivesWrittenToAPipe)
{
    if (!have_tool("zip"))
        GTEST_SKIP() << "needs zip (Debian: zip)";
    const fs::path dir = fs::temp_directory_path() / ("kelbrin-zip64-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    std::string lines;
    for (int i = 0; i < 40; ++i)
        lines += "line " + std::to_string(i) + (i % 9 == 0 ? "\r\n" : "\n");
    write_file(dir / "lines.txt", Bytes(lines.begin(), lines.end()));
    std::mt19937 random(7);
    Bytes noise(30000);
    for (auto& byte : noise)
        byte = static_cast<unsigned char>(random());
    for (const std::size_t at : {5000, 17000}) {  // deflate leaves noise as it is: CR LF pairs of its own
        noise[at] = '\r';
        noise[at + 1] = '\n';
    }
    write_file(dir / "noise.bin", noise);
    const std::pair<const char*, const char*> made[] = {
        {"zip64-stored.zip", "zip -q -fz -0 OUT lines.txt noise.bin"},
        {"zip64-deflated.zip", "zip -q -fz -9 OUT lines.txt noise.bin"},
        {"piped.zip", "zip -q -0 - lines.txt noise.bin > OUT"},
        {"piped-zip64.zip", "zip -q -fz -0 - lines.txt noise.bin > OUT"},
    };
    for (const auto& [name, how] : made) {
        SCOPED_TRACE(name);
        std::string command = "cd '" + dir.string() + "' && " + how;
        command.replace(command.find("OUT"), 3, name);
        ASSERT_EQ(std::system(command.c_str()), 0);
        const Bytes original = read_file(dir / name);
        ASSERT_NE(std::search(original.begin(), original.end(), std::begin("\r\n"), std::end("\r\n") - 1), original.end())
            << "no CR LF pair: nothing to lose";
        EXPECT_EQ(verify(Kind::zip, original).verdict, Verdict::whole);
        for (const bool careful : {true, false}) {
            const Bytes repaired = plain_repair(careful ? carefully_cooked(original) : crs_lost(original));
            const FormatResult result = restore(Kind::zip, repaired);
            ASSERT_TRUE(result.made_whole()) << (careful ? "careful" : "CRs lost") << ": " << result.note;
            EXPECT_TRUE(with_crs(repaired, result.restore_before) == original);
        }
    }
    fs::remove_all(dir);
}

}  // namespace
}  // namespace kelbrin::formats

namespace kelbrin::formats {
namespace {

Bytes format_fixture(const std::string& name)
{
    return read_file(fs::path(KELBRIN_FIXTURE_DIR) / "formats" / name);
}

// The frames of the small FLAC fixture, from sync to sync: a sync code
// followed by the first frame's sample rate, channels and sample size (a
// false sync in the data seldom is).
std::vector<Bytes> flac_frames(const Bytes& flac)
{
    std::vector<std::size_t> starts;
    for (std::size_t at = 4; at + 3 < flac.size(); ++at)
        if (flac[at] == 0xFF && flac[at + 1] == 0xF8 &&
            (starts.empty() || ((flac[at + 2] & 0x0F) == (flac[starts[0] + 2] & 0x0F) && flac[at + 3] == flac[starts[0] + 3])))
            starts.push_back(at);
    starts.push_back(flac.size());
    std::vector<Bytes> frames;
    for (std::size_t i = 0; i + 1 < starts.size(); ++i)
        frames.emplace_back(flac.begin() + static_cast<std::ptrdiff_t>(starts[i]), flac.begin() + static_cast<std::ptrdiff_t>(starts[i + 1]));
    return frames;
}

// Every format's fixture cut after each of its first bytes, and a STREAMINFO
// whose length runs past the end (found by fuzz_flac): each walk stays
// inside the bytes it is given (the sanitizer build of the suite catches a
// read past them), and the STREAMINFO that runs past the end is not whole.
TEST(FormatWalks, StayInsideFilesCutShort)
{
    const std::pair<const char*, Kind> fixtures[] = {{"small.flac", Kind::flac}, {"small.ogg", Kind::ogg},
                                                     {"small.png", Kind::png}, {"small.zip", Kind::zip}};
    for (const auto& [name, kind] : fixtures) {
        const Bytes whole = format_fixture(name);
        for (std::size_t length = 0; length <= std::min<std::size_t>(whole.size(), 96); ++length) {
            const Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
            (void)verify(kind, cut);
            (void)restore(kind, cut);
        }
    }
    const Bytes streaminfo_past_the_end = {'f', 'L', 'a', 'C', 0x00, 0x66, 0x4c, 0x61, 0x00, 0x40, 0x00,
                                           0x26, 0x02, 0x4c, 0x61, 0x00, 0x40, 0x00, 0x26, 0x40, 0x00};
    EXPECT_FALSE(verify(Kind::flac, streaminfo_past_the_end).made_whole());
    EXPECT_FALSE(restore(Kind::flac, streaminfo_past_the_end).made_whole());
}

// Every frame decodes to its last bit; cut anywhere in its subframes it
// does not. A byte taken out or put in is caught only where the Rice codes
// around it do not absorb it (codes near 8 bits long often do): the count
// is printed, the CRC-16 being what rules those out.
TEST(FlacFrameCheck, WholeFramesDecodeAndCutOnesDoNot)
{
    const std::vector<Bytes> frames = flac_frames(format_fixture("small.flac"));
    ASSERT_GE(frames.size(), 4u);
    int rejected = 0;
    int tried = 0;
    for (const Bytes& frame : frames) {
        EXPECT_TRUE(flac::frame_decodes(frame, 16));
        for (std::size_t keep = 8; keep + 3 < frame.size(); keep += 37) {
            Bytes cut(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(keep));
            cut.insert(cut.end(), frame.end() - 2, frame.end());  // its CRC-16 after the cut
            EXPECT_FALSE(flac::frame_decodes(cut, 16)) << "cut to " << keep << " of " << frame.size();
        }
        for (std::size_t at = 20; at + 20 < frame.size(); at += 7) {
            Bytes longer = frame;
            longer.insert(longer.begin() + static_cast<std::ptrdiff_t>(at), 0x0D);
            rejected += !flac::frame_decodes(longer, 16);
            ++tried;
        }
    }
    std::cout << "FLAC frame check: a CR put in rejected " << rejected << " of " << tried << " times\n";
}

// Frames whose checks all pass do not make a stream whole when its audio
// is not the one STREAMINFO's MD5 was made of: a sample changed and its
// frame's CRC-16 made right again, the restoration is refused.
TEST(FlacRestore, AudioThatFailsItsMd5IsNotCalledWhole)
{
    if (!have_tool("flac"))
        GTEST_SKIP() << "needs flac (Debian: flac)";
    Bytes original = noise_flac(3, 2);
    ASSERT_FALSE(original.empty());
    if (flac::check_audio_md5(original) == flac::AudioMd5::not_built_in)
        GTEST_SKIP() << "built without libFLAC";
    const std::vector<Bytes> frames = flac_frames(original);
    ASSERT_GE(frames.size(), 5u);
    const auto at = std::search(original.begin(), original.end(), frames[4].begin(), frames[4].end()) - original.begin();
    const std::size_t middle = static_cast<std::size_t>(at) + frames[4].size() / 2;
    original[middle] = original[middle] == 0x55 ? 0x56 : 0x55;
    const std::size_t crc_at = static_cast<std::size_t>(at) + frames[4].size() - 2;
    const std::uint32_t crc = crc16_flac_engine().of(std::span<const unsigned char>(&original[static_cast<std::size_t>(at)], frames[4].size() - 2));
    original[crc_at] = static_cast<unsigned char>(crc >> 8);
    original[crc_at + 1] = static_cast<unsigned char>(crc);
    ASSERT_EQ(verify(Kind::flac, original).verdict, Verdict::whole);

    const FormatResult result = restore(Kind::flac, plain_repair(carefully_cooked(original)));
    EXPECT_EQ(result.verdict, Verdict::not_restored);
    EXPECT_EQ(result.note, "the restored audio does not match STREAMINFO's MD5");
    EXPECT_TRUE(result.restore_before.empty());
}

// The MD5 check reads the stream with the CRs put back as it decodes: the
// plain repair of a careful-cooked stream with its lost CRs matches, one
// CR short or one in the wrong place does not.
TEST(FlacRestore, Md5CheckPutsTheCrsBackAsItReads)
{
    if (!have_tool("flac"))
        GTEST_SKIP() << "needs flac (Debian: flac)";
    const Bytes original = noise_flac(3, 2);
    ASSERT_FALSE(original.empty());
    if (flac::check_audio_md5(original) == flac::AudioMd5::not_built_in)
        GTEST_SKIP() << "built without libFLAC";
    const Bytes repaired = plain_repair(original);
    std::vector<std::size_t> crs;
    for (std::size_t at = 0, lost = 0; at + 1 < original.size(); ++at)
        if (original[at] == '\r' && original[at + 1] == '\n')
            crs.push_back(at - lost++);
    ASSERT_GE(crs.size(), 2u) << "the sound holds no two CR LF pairs";
    ASSERT_EQ(with_crs(repaired, crs), original);
    EXPECT_EQ(flac::check_audio_md5(repaired, crs), flac::AudioMd5::matches);
    EXPECT_EQ(flac::check_audio_md5(repaired, std::span(crs).first(crs.size() - 1)), flac::AudioMd5::differs);
    std::vector<std::size_t> misplaced = crs;
    misplaced.back() += 1;
    EXPECT_EQ(flac::check_audio_md5(repaired, misplaced), flac::AudioMd5::differs);
}

struct VerifyCase {
    const char* fixture;
    Kind kind;
    std::uint64_t short_by;  // what verify says of the unit that lost a byte (FLAC frames carry no length: 0)
};

class VerifyNames : public ::testing::TestWithParam<VerifyCase> {};

// The byte in the middle of the file taken out: verify names the unit that
// held it, short by one byte; restore, which may only put CRs back, finds
// no fit and says so instead of claiming the file whole.
TEST_P(VerifyNames, TheUnitThatLostAByte)
{
    const VerifyCase& c = GetParam();
    const Bytes original = format_fixture(c.fixture);
    EXPECT_EQ(verify(c.kind, original).verdict, Verdict::whole);
    const std::size_t middle = original.size() / 2;
    Bytes damaged = original;
    damaged.erase(damaged.begin() + static_cast<std::ptrdiff_t>(middle));

    const FormatResult checked = verify(c.kind, damaged);
    EXPECT_EQ(checked.verdict, Verdict::not_restored);
    ASSERT_FALSE(checked.damaged.empty());
    const UnitDamage& named = checked.damaged.back();
    EXPECT_LE(named.offset, middle);
    EXPECT_EQ(named.short_by, c.short_by);
    EXPECT_FALSE(named.restored);

    const FormatResult restored = restore(c.kind, damaged);
    EXPECT_EQ(restored.verdict, Verdict::not_restored);
    EXPECT_TRUE(restored.restore_before.empty());
}

INSTANTIATE_TEST_SUITE_P(Fixtures, VerifyNames,
                         ::testing::Values(VerifyCase{"small.png", Kind::png, 1}, VerifyCase{"small.ogg", Kind::ogg, 1},
                                           VerifyCase{"small.flac", Kind::flac, 0}, VerifyCase{"small.zip", Kind::zip, 1}),
                         [](const auto& info) { return std::string(info.param.fixture).substr(6); });

}  // namespace
}  // namespace kelbrin::formats
