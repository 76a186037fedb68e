// The real binary when things go wrong: full disk, a name taken during the
// run, interrupts. Each must end non-zero with nothing left behind.
#include "program.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace kelbrin {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

const std::string no_overwrite =
    "At this time, Kelbrin does not allow overwriting.\nTry a different outfile.\n"
    "Next release will have a commandline toggle for this.\n";

// Writes into a FIFO that the run reads as its input. Once more than a pipe's
// worth has gone in, the run is past its checks and inside the repair.
class FifoFeed {
public:
    explicit FifoFeed(const fs::path& path) : path_(path)
    {
        if (mkfifo(path.c_str(), 0600) != 0)
            throw std::runtime_error("mkfifo failed");
    }
    ~FifoFeed() { close_writer(); }

    // Blocks until the reader has opened the FIFO and taken most of the bytes.
    void feed(std::size_t size)
    {
        if (fd_ < 0)
            fd_ = open(path_.c_str(), O_WRONLY);
        const std::string chunk(size, '\r');
        ASSERT_EQ(write(fd_, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
    }
    void close_writer()
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = -1;
    }

private:
    fs::path path_;
    int fd_ = -1;
};

constexpr std::size_t more_than_a_pipe = 4 << 20;

TEST(Faults, DiskFullLeavesNothingBehind)
{
    ScratchDir dir;
    write_file(dir / "in", std::string(1 << 20, 'x'));
    const Outcome outcome =
        run_kelbrin({.args = {"in", "out"}, .cwd = dir.path(), .file_size_limit = 64 * 1024});
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.out, banners);
    EXPECT_EQ(outcome.err, "kelbrin: out: File too large\n");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"in"});
}

TEST(Faults, OutputThatAppearsDuringTheRunIsNotReplaced)
{
    ScratchDir dir;
    FifoFeed input(dir / "in");
    StartedRun run({.args = {"in", "out"}, .cwd = dir.path()});
    input.feed(more_than_a_pipe);
    write_file(dir / "out", "arrived meanwhile");
    input.feed(1000);
    input.close_writer();

    const Outcome outcome = run.finish();
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.out, banners);
    EXPECT_EQ(outcome.err, no_overwrite);
    EXPECT_EQ(read_file(dir / "out"), "arrived meanwhile");
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in", "out"}));
}

class Interrupted : public testing::TestWithParam<int> {};

TEST_P(Interrupted, MidRunLeavesNothingAtTheOutputPath)
{
    ScratchDir dir;
    FifoFeed input(dir / "in");
    StartedRun run({.args = {"in", "out"}, .cwd = dir.path()});
    input.feed(more_than_a_pipe);
    ASSERT_EQ(kill(run.pid(), GetParam()), 0);
    const Outcome outcome = run.finish();
    EXPECT_EQ(outcome.signal, GetParam());
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"in"});
}

INSTANTIATE_TEST_SUITE_P(Faults, Interrupted, testing::Values(SIGINT, SIGTERM, SIGHUP, SIGKILL),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

}  // namespace
}  // namespace kelbrin
