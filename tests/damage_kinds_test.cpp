// Every kind of damage text-mode handling does, made by the same byte rules
// as the programs that do it, named right: for MPEG audio, for the formats
// whose structure is checked (gzip, the PNG signature), for random-like data
// above 1 MB, and for the small files that show little.
#include "analysis/analyze_stream.h"
#include "analysis/judge.h"
#include "formats/gzip/gzip_check.h"
#include "repair/byte_stream.h"
#include "tests/fixture_bytes.h"
#include "tests/texts.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <random>

namespace kelbrin {
namespace {

using namespace testing_support;

// Reads a held buffer in blocks of an awkward size.
class BytesSource final : public ByteSource {
public:
    explicit BytesSource(const Bytes& bytes) : bytes_(bytes) {}
    ReadResult read(unsigned char* buffer, std::size_t size) override
    {
        const std::size_t take = std::min({size, std::size_t{40000}, bytes_.size() - at_});
        std::memcpy(buffer, bytes_.data() + at_, take);
        at_ += take;
        return {take, 0};
    }

private:
    const Bytes& bytes_;
    std::size_t at_ = 0;
};

Analysis analyze(const Bytes& bytes)
{
    BytesSource source(bytes);
    return analyze_stream(source);
}

// The bundled sample, forty times over: about 2 MB of MPEG audio.
Bytes long_mp3()
{
    const Bytes tone = fixture("../../sample/tone.mp3");
    Bytes bytes;
    for (int i = 0; i < 40; ++i)
        bytes.insert(bytes.end(), tone.begin(), tone.end());
    return bytes;
}

Bytes gzipped(const Bytes& data)
{
    z_stream stream{};
    deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    Bytes out(deflateBound(&stream, static_cast<uLong>(data.size())));
    stream.next_in = const_cast<unsigned char*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// A PNG's signature before random-like bytes: what the check looks at.
Bytes png_like(std::size_t size)
{
    Bytes bytes = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    const Bytes rest = random_bytes<Bytes>(size, 9);
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    return bytes;
}

// 16-bit PCM of a sine tone: hardly a CR LF pair of its own.
Bytes sine_wave(std::size_t samples)
{
    Bytes bytes;
    for (std::size_t i = 0; i < samples; ++i) {
        const auto sample = static_cast<std::int16_t>(std::lround(20000 * std::sin(static_cast<double>(i) * 0.0627)));
        bytes.push_back(static_cast<unsigned char>(sample & 0xFF));
        bytes.push_back(static_cast<unsigned char>((sample >> 8) & 0xFF));
    }
    return bytes;
}

using Damage = std::function<Bytes(const Bytes&)>;

const std::map<std::string, Damage>& damages()
{
    static const std::map<std::string, Damage> table = {
        {"none", [](const Bytes& b) { return b; }},
        {"blind", [](const Bytes& b) { return cooked(b); }},
        {"careful", [](const Bytes& b) { return carefully_cooked(b); }},
        {"git eol=crlf", [](const Bytes& b) { return git_eol_crlf(b); }},
        {"unix2dos", [](const Bytes& b) { return unix2dos_cooked(b); }},
        {"CRs lost", [](const Bytes& b) { return crs_lost(b); }},
        {"every CR to LF", [](const Bytes& b) { return every_cr_to_lf(b); }},
        // From a blind server (pure-ftpd) through curl -B: the same, once more.
        {"blind, then CR to LF", [](const Bytes& b) { return every_cr_to_lf(cooked(b)); }},
        {"CRs removed", [](const Bytes& b) { return crs_removed(b); }},
        {"CR NUL to CR", [](const Bytes& b) { return cr_nul_to_cr(b); }},
        // inetutils-ftp downloading from a blind server: the cooking undone, the NULs gone.
        {"blind, then inetutils-ftp", [](const Bytes& b) { return cr_nul_to_cr(crs_lost(cooked(b))); }},
        {"Windows text read", [](const Bytes& b) { return windows_text_read(b); }},
    };
    return table;
}

struct KindCase {
    const char* data;
    const char* damage;
    Verdict verdict;
    Remedy remedy;
};

void PrintTo(const KindCase& c, std::ostream* out) { *out << c.data << " / " << c.damage; }

// Random bytes with `count` CR CR LF of their own: careful cooking keeps
// them, so a few remain among the LFs that all follow a CR.
Bytes with_cr_cr_lfs(Bytes bytes, std::size_t count)
{
    for (std::size_t i = 1; i <= count; ++i) {
        const std::size_t at = bytes.size() / (count + 1) * i;
        bytes[at] = 0x0D;
        bytes[at + 1] = 0x0D;
        bytes[at + 2] = 0x0A;
    }
    return bytes;
}

const Bytes& data_named(const std::string& name)
{
    static const std::map<std::string, Bytes> data = {
        {"mp3", long_mp3()},
        {"random", random_bytes<Bytes>(4'000'000, 5)},
        {"random with CR CR LF", with_cr_cr_lfs(random_bytes<Bytes>(4'000'000, 9), 3)},
        {"gzip", gzipped(random_bytes<Bytes>(300'000, 6))},
        {"png", png_like(100'000)},
    };
    return data.at(name);
}

class DamageKind : public testing::TestWithParam<KindCase> {};

TEST_P(DamageKind, IsNamedWithWhatRepairsIt)
{
    const KindCase& c = GetParam();
    const Bytes damaged = damages().at(c.damage)(data_named(c.data));
    const Analysis analysis = analyze(damaged);
    EXPECT_EQ(static_cast<int>(analysis.judgement.verdict), static_cast<int>(c.verdict));
    EXPECT_EQ(static_cast<int>(analysis.judgement.remedy), static_cast<int>(c.remedy));
}

constexpr auto V_cooked = Verdict::cooked;
constexpr auto V_careful = Verdict::cooked_carefully;
constexpr auto V_lost = Verdict::crs_lost;
constexpr auto V_to_lf = Verdict::every_cr_to_lf;
constexpr auto V_removed = Verdict::crs_removed;
constexpr auto V_cr_nul = Verdict::cr_nul_lost;
constexpr auto V_cut = Verdict::cut_short;
constexpr auto V_whole = Verdict::not_damaged;

INSTANTIATE_TEST_SUITE_P(
    Kinds, DamageKind,
    testing::Values(
        // MPEG audio: the frames decide where they can; the guided repair
        // mends careful cooking and lost CRs, nothing mends the rest.
        KindCase{"mp3", "none", V_whole, Remedy::none_needed},
        KindCase{"mp3", "blind", V_cooked, Remedy::plain},
        KindCase{"mp3", "careful", V_careful, Remedy::guided},
        KindCase{"mp3", "git eol=crlf", V_careful, Remedy::guided},
        KindCase{"mp3", "unix2dos", V_careful, Remedy::guided},
        KindCase{"mp3", "CRs lost", V_lost, Remedy::guided},
        KindCase{"mp3", "every CR to LF", V_to_lf, Remedy::none},
        KindCase{"mp3", "blind, then CR to LF", V_to_lf, Remedy::none},
        KindCase{"mp3", "CRs removed", V_removed, Remedy::none},
        KindCase{"mp3", "CR NUL to CR", V_cr_nul, Remedy::none},
        KindCase{"mp3", "blind, then inetutils-ftp", V_cr_nul, Remedy::none},
        KindCase{"mp3", "Windows text read", V_cut, Remedy::none},
        // Random-like data above 1 MB: the line endings and the bytes beside CR.
        KindCase{"random", "none", V_whole, Remedy::none_needed},
        KindCase{"random", "blind", V_cooked, Remedy::plain},
        KindCase{"random", "careful", V_careful, Remedy::none},
        KindCase{"random", "git eol=crlf", V_careful, Remedy::none},
        KindCase{"random", "unix2dos", V_careful, Remedy::none},
        KindCase{"random", "CRs lost", V_lost, Remedy::none},
        KindCase{"random", "every CR to LF", V_to_lf, Remedy::none},
        KindCase{"random", "blind, then CR to LF", V_to_lf, Remedy::none},
        KindCase{"random", "CRs removed", V_removed, Remedy::none},
        KindCase{"random", "CR NUL to CR", V_cr_nul, Remedy::none},
        KindCase{"random", "blind, then inetutils-ftp", V_cr_nul, Remedy::none},
        KindCase{"random with CR CR LF", "blind", V_cooked, Remedy::plain},
        KindCase{"random with CR CR LF", "careful", V_careful, Remedy::none},
        KindCase{"random with CR CR LF", "unix2dos", V_careful, Remedy::none},
        // gzip under 1 MB: its CRC-32 and length decide.
        KindCase{"gzip", "none", V_whole, Remedy::none_needed},
        KindCase{"gzip", "blind", V_cooked, Remedy::plain},
        KindCase{"gzip", "careful", V_careful, Remedy::guided},
        KindCase{"gzip", "git eol=crlf", V_careful, Remedy::guided},
        KindCase{"gzip", "CRs lost", V_lost, Remedy::guided},
        KindCase{"gzip", "every CR to LF", V_to_lf, Remedy::none},
        KindCase{"gzip", "CRs removed", V_removed, Remedy::none},
        KindCase{"gzip", "Windows text read", V_cut, Remedy::none},
        // A PNG's signature: certain at any size.
        KindCase{"png", "none", V_whole, Remedy::none_needed},
        KindCase{"png", "blind", V_cooked, Remedy::plain},
        // A PNG's chunk lengths and CRCs may put its CRs back: -g says.
        KindCase{"png", "careful", V_careful, Remedy::guided},
        KindCase{"png", "git eol=crlf", V_careful, Remedy::guided},
        KindCase{"png", "CRs lost", V_lost, Remedy::guided},
        KindCase{"png", "every CR to LF", V_to_lf, Remedy::none},
        KindCase{"png", "CRs removed", V_removed, Remedy::none},
        KindCase{"png", "Windows text read", V_cut, Remedy::none}),
    [](const auto& info) {
        std::string name = std::string(info.param.data) + "_" + info.param.damage;
        for (char& c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return name;
    });

// A careful-cooked file that had no CR LF of its own comes out of either
// cooking the same: the plain repair is exact, and it is called cooked.
TEST(SmallFiles, BlindCookedSineWaveIsCookedNotCareful)
{
    const Bytes wave = sine_wave(200'000);
    const Analysis blind = analyze(cooked(wave));
    // Its bytes pass for random-like: the CR CR LF count alone would call it careful.
    ASSERT_TRUE(looks_random(blind.line_endings));
    EXPECT_GE(blind.line_endings.crlf_pairs, 1024u);
    EXPECT_EQ(static_cast<int>(blind.judgement.verdict), static_cast<int>(Verdict::cooked));
    EXPECT_EQ(static_cast<int>(blind.judgement.remedy), static_cast<int>(Remedy::plain));
}

// Random-like data of a few hundred kB: no CR CR LF where blind cooking
// would leave a few says careful, if not for sure; with them, blind.
TEST(SmallFiles, CarefulOrBlindBelowAMegabyte)
{
    const Bytes data = random_bytes<Bytes>(300'000, 8);
    const Analysis careful = analyze(carefully_cooked(data));
    EXPECT_EQ(static_cast<int>(careful.judgement.verdict), static_cast<int>(Verdict::cooked_carefully));
    EXPECT_EQ(static_cast<int>(careful.judgement.remedy), static_cast<int>(Remedy::none));
    const Analysis blind = analyze(cooked(data));
    EXPECT_EQ(static_cast<int>(blind.judgement.verdict), static_cast<int>(Verdict::cooked));
    EXPECT_EQ(static_cast<int>(blind.judgement.remedy), static_cast<int>(Remedy::plain));
}

// A small careful-cooked PNG: its signature alone shows it.
TEST(SmallFiles, CarefulCookedSmallPngIsCarefulAtAnySize)
{
    const Analysis analysis = analyze(carefully_cooked(png_like(2000)));
    EXPECT_EQ(static_cast<int>(analysis.judgement.verdict), static_cast<int>(Verdict::cooked_carefully));
    EXPECT_EQ(static_cast<int>(analysis.judgement.sureness), static_cast<int>(Sureness::sure));
}

// Small random-like data without a CR LF pair: that proves nothing.
TEST(SmallFiles, NoPairInFewBytesIsNotSure)
{
    const Analysis analysis = analyze(crs_lost(random_bytes<Bytes>(60'000, 3)));
    EXPECT_EQ(static_cast<int>(analysis.judgement.verdict), static_cast<int>(Verdict::not_sure));
    EXPECT_EQ(static_cast<int>(analysis.judgement.remedy), static_cast<int>(Remedy::none_needed));
}

// UTF-16 text starts with bytes that read as an MPEG Layer I header.
TEST(SmallFiles, Utf16TextIsNotCutShortAudio)
{
    Bytes text = {0xFF, 0xFE};
    for (const char c : std::string("Hello, world\r\nsecond line\n"))
        text.insert(text.end(), {static_cast<unsigned char>(c), 0});
    const Analysis analysis = analyze(text);
    EXPECT_EQ(static_cast<int>(analysis.judgement.verdict), static_cast<int>(Verdict::not_damaged));
}

// The counts beside CR and 0x1A, by the word-at-a-time pretest, are those
// of a byte-by-byte count, however the stream is cut into blocks.
TEST(RarePairs, SameAsAPlainCountInBlocksOfAnySize)
{
    std::mt19937 generator(11);
    Bytes bytes(20'000);
    const unsigned char dense[] = {0x00, 0x0A, 0x0C, 0x0D, 0x0E, 0x19, 0x1A, 0x1B, 0x41};
    for (unsigned char& byte : bytes)
        byte = generator() % 4 ? dense[generator() % sizeof dense] : static_cast<unsigned char>(generator());
    LineEndingCounts want;
    auto beside = [](unsigned char b) { return b == 0x0C || b == 0x0E; };
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const unsigned char b = bytes[i];
        const unsigned char next = i + 1 < bytes.size() ? bytes[i + 1] : 0xFF;
        want.beside_cr += beside(b);
        want.ctrl_zs += b == 0x1A;
        want.beside_ctrl_z += b == 0x19 || b == 0x1B;
        want.cr_nul_pairs += b == 0x0D && next == 0;
        want.beside_cr_nul_pairs += beside(b) && next == 0;
        want.beside_cr_lf_pairs += beside(b) && next == '\n';
        want.beside_cr_crlf += i > 0 && beside(bytes[i - 1]) && b == 0x0D && next == '\n';
    }
    for (const std::size_t block : {1, 2, 3, 7, 8, 9, 15, 1000, 20'000}) {
        SCOPED_TRACE(block);
        LineEndingCounter counter;
        for (std::size_t at = 0; at < bytes.size(); at += block)
            counter.add(bytes.data() + at, std::min(block, bytes.size() - at));
        const LineEndingCounts& got = counter.counts();
        EXPECT_EQ(got.beside_cr, want.beside_cr);
        EXPECT_EQ(got.ctrl_zs, want.ctrl_zs);
        EXPECT_EQ(got.beside_ctrl_z, want.beside_ctrl_z);
        EXPECT_EQ(got.cr_nul_pairs, want.cr_nul_pairs);
        EXPECT_EQ(got.beside_cr_nul_pairs, want.beside_cr_nul_pairs);
        EXPECT_EQ(got.beside_cr_lf_pairs, want.beside_cr_lf_pairs);
        EXPECT_EQ(got.beside_cr_crlf, want.beside_cr_crlf);
    }
}

// ftplib's line mode ends the file with a line end: after the last frame or
// the ID3v1 tag it is no part of the audio, and the plain repair would keep it.
TEST(LineEndAppended, IsNamedAndThePlainRepairIsNotEnough)
{
    struct Case {
        const char* name;
        Bytes bytes;
        Verdict verdict;
        int added;
    };
    Bytes tagged = fixture("vbr-44k-mono-id3v1.mp3");
    Bytes song = long_mp3();
    const auto plus = [](Bytes bytes, const char* end) {
        bytes.insert(bytes.end(), end, end + std::strlen(end));
        return bytes;
    };
    for (const Case& c : {
             Case{"LF after the last frame", plus(song, "\n"), Verdict::line_end_appended, 1},
             Case{"LF after ID3v1", plus(tagged, "\n"), Verdict::line_end_appended, 1},
             Case{"blind-cooked, then CR LF (storlines)", plus(cooked(song), "\r\n"), Verdict::cooked, 1},
         }) {
        SCOPED_TRACE(c.name);
        const Analysis analysis = analyze(c.bytes);
        EXPECT_EQ(static_cast<int>(analysis.judgement.verdict), static_cast<int>(c.verdict));
        EXPECT_EQ(analysis.judgement.line_end_appended, c.added);
        EXPECT_EQ(static_cast<int>(analysis.judgement.remedy), static_cast<int>(Remedy::none));
    }
    // Without it, nothing is said of one.
    EXPECT_EQ(analyze(song).judgement.line_end_appended, 0);
    EXPECT_EQ(analyze(cooked(tagged)).judgement.line_end_appended, 0);
}

// The gzip check itself: whole, several members, padding, and every way broken.
TEST(GzipCheck, WholeMembersAndBreaks)
{
    const Bytes one = gzipped(random_bytes<Bytes>(50'000, 1));
    Bytes two = one;
    two.insert(two.end(), one.begin(), one.end());
    Bytes padded = one;
    padded.insert(padded.end(), 100, 0);
    Bytes flipped = one;
    flipped[one.size() / 2] ^= 0x10;
    Bytes bad_length = one;
    bad_length[one.size() - 1] ^= 1;
    Bytes garbage = one;
    garbage.push_back('x');
    const Bytes cut(one.begin(), one.end() - 5);
    using formats::gzip::check_bytes;
    EXPECT_EQ(check_bytes(one.data(), one.size()), Soundness::whole);
    EXPECT_EQ(check_bytes(two.data(), two.size()), Soundness::whole);
    EXPECT_EQ(check_bytes(padded.data(), padded.size()), Soundness::whole);
    EXPECT_EQ(check_bytes(flipped.data(), flipped.size()), Soundness::broken);
    EXPECT_EQ(check_bytes(bad_length.data(), bad_length.size()), Soundness::broken);
    EXPECT_EQ(check_bytes(garbage.data(), garbage.size()), Soundness::broken);
    EXPECT_EQ(check_bytes(cut.data(), cut.size()), Soundness::broken);
    // Text compresses well: the last piece of input gives more than the
    // 64 KiB taken out at a time, and the trailer is checked after it all.
    const Bytes text_member = gzipped(Bytes(1'000'000, 'a'));
    EXPECT_EQ(check_bytes(text_member.data(), text_member.size()), Soundness::whole);
    const Bytes not_gzip = random_bytes<Bytes>(100, 2);
    EXPECT_EQ(check_bytes(not_gzip.data(), not_gzip.size()), Soundness::unknown);
}

}  // namespace
}  // namespace kelbrin
