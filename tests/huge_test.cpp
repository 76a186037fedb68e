// Inputs past the 32-bit limits, on the real binary: more than 2^31 pairs
// and more than 4 GiB. Needs about 7 GiB free on /dev/shm (or the temporary
// directory); skips, saying so, where there is no such room.
#include "tests/program.h"
#include "tests/texts.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sys/statvfs.h>
#include <unistd.h>

namespace kelbrin {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

constexpr std::uint64_t GiB = 1ULL << 30;

// A place with `needed` bytes free, preferring memory (/dev/shm).
std::optional<fs::path> roomy_directory(std::uint64_t needed)
{
    for (const fs::path& candidate : {fs::path("/dev/shm"), fs::temp_directory_path()}) {
        struct statvfs status;
        if (statvfs(candidate.c_str(), &status) == 0 &&
            static_cast<std::uint64_t>(status.f_bavail) * status.f_frsize >= needed)
            return candidate;
    }
    return std::nullopt;
}

class HugeDir {
public:
    explicit HugeDir(const fs::path& parent)
    {
        std::string pattern = (parent / "kelbrin-huge-XXXXXX").string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        path = pattern;
    }
    ~HugeDir() { fs::remove_all(path); }
    fs::path path;
};

// Writes `pairs` CR LF pairs, then zeros (a hole) up to `length` bytes.
void write_pairs_then_hole(const fs::path& file, std::uint64_t pairs, std::uint64_t length)
{
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    std::string block;
    while (block.size() < (8 << 20))
        block += "\r\n";
    for (std::uint64_t left = 2 * pairs; left > 0;) {
        const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
        ASSERT_EQ(write(fd, block.data(), size), static_cast<ssize_t>(size));
        left -= size;
    }
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(length)), 0);
    ASSERT_EQ(close(fd), 0);
}

TEST(Huge, MoreThanTwoToThe31PairsAreCountedExactly)
{
    const std::uint64_t pairs = (1ULL << 31) + 7;  // 4 GiB of input, 2 GiB out
    const auto room = roomy_directory(6 * GiB + GiB / 2);
    if (!room)
        GTEST_SKIP() << "needs 6.5 GiB free on /dev/shm or in the temporary directory";
    HugeDir dir(*room);
    write_pairs_then_hole(dir.path / "in", pairs, 2 * pairs);

    const Outcome outcome = run_kelbrin({.args = {"in", "out"}, .cwd = dir.path});

    EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, banners + count_line(pairs));
    EXPECT_EQ(fs::file_size(dir.path / "out"), pairs);
    // Every byte an LF: read it back in pieces.
    const int fd = open((dir.path / "out").c_str(), O_RDONLY);
    std::string piece(8 << 20, '\0');
    std::uint64_t seen = 0;
    for (ssize_t got; (got = read(fd, piece.data(), piece.size())) > 0; seen += static_cast<std::uint64_t>(got))
        ASSERT_EQ(piece.find_first_not_of('\n'), std::string::npos) << "near byte " << seen;
    close(fd);
    EXPECT_EQ(seen, pairs);
}

TEST(Huge, PlausibilityPastFourGiB)
{
    // 4.3 GB: a 32-bit length would wrap to 5,032,704 bytes and judge wrongly.
    const std::uint64_t length = 4'300'000'000;
    const auto room = roomy_directory(length + GiB / 2);
    if (!room)
        GTEST_SKIP() << "needs 4.5 GiB free on /dev/shm or in the temporary directory";
    struct Case {
        std::uint64_t pairs;
        bool warns;
    };
    for (const Case& c : {Case{4'299'999, true}, Case{4'300'000, false}}) {
        HugeDir dir(*room);
        write_pairs_then_hole(dir.path / "in", c.pairs, length);
        const Outcome outcome = run_kelbrin({.args = {"in", "out"}, .cwd = dir.path});
        EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
        EXPECT_EQ(outcome.out, banners + count_line(c.pairs) + (c.warns ? not_cooked_warning : ""));
        EXPECT_EQ(fs::file_size(dir.path / "out"), length - c.pairs);
    }
}

// A careful-cooked PNG larger than -g holds (64 MiB): its signature shows
// the damage, but -g cannot restore it, so nothing of it is written or put
// in place, and --check says so instead of advising -g.
TEST(Huge, FormatFileTooLargeToRestoreIsNeitherWrittenNorReplaced)
{
    const auto room = roomy_directory(GiB / 2);
    if (!room)
        GTEST_SKIP() << "needs 512 MiB free on /dev/shm or in the temporary directory";
    HugeDir dir(*room);
    std::string chunk(66 << 20, '\0');
    std::uint32_t state = 7;
    for (char& byte : chunk) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 24);
    }
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\x0dIHDR", 8) +
                            std::string(17, '\1') + "\x04\x20\x00\x00zzZz" + chunk + "crc!";
    write_file(dir.path / "big.png", carefully_cooked(png));
    write_file(dir.path / "in-place.png", carefully_cooked(png));

    const Outcome guided = run_kelbrin({.args = {"-q", "-g", "big.png", "out.png"}, .cwd = dir.path});
    EXPECT_EQ(guided.exit_status, 5);
    EXPECT_EQ(guided.err, "kelbrin: big.png: Guided repair: PNG: larger than 64 MiB, not restored; nothing written\n");
    EXPECT_FALSE(fs::exists(dir.path / "out.png"));

    const Outcome in_place = run_kelbrin({.args = {"-q", "-g", "-i", "in-place.png"}, .cwd = dir.path});
    EXPECT_EQ(in_place.exit_status, 5);
    EXPECT_TRUE(read_file(dir.path / "in-place.png") == carefully_cooked(png));

    const Outcome checked = run_kelbrin({.args = {"--check", "big.png"}, .cwd = dir.path});
    EXPECT_EQ(checked.exit_status, 5);
    EXPECT_NE(checked.out.find("  what to do: -g cannot restore this PNG file (larger than 64 MiB, not restored); get a "
                               "whole copy (sent in binary mode)\n"),
              std::string::npos)
        << checked.out;
}

// Half a GiB of Layer III frames, each 1 to 3 bytes short with an LF every
// four bytes: millions of CRs to put back, most unjudged. -g streams: what
// it plans is dropped as it is written, so it runs in a few MiB of address
// space (it once kept 8 bytes per CR put back: about 20 MiB here).
TEST(Huge, GuidedRepairMemoryDoesNotGrowWithTheCrsPutBack)
{
    const auto room = roomy_directory(GiB + GiB / 8);
    if (!room)
        GTEST_SKIP() << "needs 1.2 GiB free on /dev/shm or in the temporary directory";
    HugeDir dir(*room);
    constexpr std::size_t frame_length = 417;
    std::string frame = "\xFF\xFB\x90\x44";
    std::uint32_t state = 7;
    for (std::size_t i = 4; i < frame_length; ++i) {
        state = state * 1103515245u + 12345u;
        frame.push_back(i % 4 == 0 ? '\n' : static_cast<char>(0x20 + (state >> 24) % 0x50));
    }
    std::string block;  // three frames, short by 1, 2 and 3 bytes
    for (std::size_t lost = 1; lost <= 3; ++lost)
        block += frame.substr(0, frame_length - lost);
    const std::uint64_t blocks = (GiB / 2) / block.size();
    {
        const int fd = open((dir.path / "in.mp3").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        std::string many;
        for (int i = 0; i < 1024; ++i)
            many += block;
        for (std::uint64_t left = blocks; left > 0;) {
            const std::uint64_t now = std::min<std::uint64_t>(left, 1024);
            const auto size = static_cast<std::size_t>(now * block.size());
            ASSERT_EQ(write(fd, many.data(), size), static_cast<ssize_t>(size));
            left -= now;
        }
        ASSERT_EQ(close(fd), 0);
    }
    const Outcome outcome = run_kelbrin(
        {.args = {"-q", "-g", "in.mp3", "out.mp3"}, .cwd = dir.path, .address_space_limit = rlim_t{24} << 20});
    EXPECT_EQ(outcome.signal, 0);
    EXPECT_EQ(outcome.exit_status, 6) << outcome.err;
    EXPECT_EQ(fs::file_size(dir.path / "out.mp3"), fs::file_size(dir.path / "in.mp3") + blocks * 6);
}

}  // namespace
}  // namespace kelbrin
