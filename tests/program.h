#pragma once
// Runs the real kelbrin binary in a scratch directory and collects what it did.

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

namespace kelbrin::testing_support {

// A directory of its own for each test, removed with everything in it.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
    // Names of the entries, sorted: shows leftover temporary files.
    std::vector<std::string> entries() const;

private:
    std::filesystem::path path_;
};

void write_file(const std::filesystem::path& path, const std::string& bytes);
// A UNIX domain socket at the path, which nothing listens on.
void make_socket(const std::filesystem::path& path);
std::string read_file(const std::filesystem::path& path);

struct Outcome {
    int exit_status = -1;  // when it exited
    int signal = 0;        // when a signal ended it
    std::string out;
    std::string err;
};

struct Launch {
    std::vector<std::string> args{};  // after the program name
    std::filesystem::path cwd{};
    rlim_t file_size_limit = RLIM_INFINITY;
    rlim_t address_space_limit = RLIM_INFINITY;  // bytes, as ulimit -v sets it
    mode_t umask = 022;
    std::string argv0 = "kelbrin";
    int stderr_fd = -1;  // standard error goes here instead of being collected
    int stdout_fd = -1;  // standard output goes here instead of being collected (a terminal, say)
    int stdin_fd = -1;   // standard input comes from here (a terminal, say)
    std::vector<std::string> wrapper{};  // runs kelbrin under this command (strace, say)
    std::optional<std::string> standard_input{};  // piped in (at most 64 KiB); /dev/null otherwise
    bool as_nobody = false;  // when run by root: as user and group 65534, whom permissions bind
};

// A started run; finish() waits for it.
class StartedRun {
public:
    explicit StartedRun(const Launch& launch);
    ~StartedRun();
    StartedRun(const StartedRun&) = delete;
    StartedRun& operator=(const StartedRun&) = delete;

    pid_t pid() const { return pid_; }
    Outcome finish();

private:
    pid_t pid_ = -1;
    std::filesystem::path out_path_;
    std::filesystem::path err_path_;
};

Outcome run_kelbrin(const Launch& launch);

// Writes into a FIFO that a run reads as its input. Once more than a pipe's
// worth has gone in, the run is past its checks and inside the repair.
class FifoFeed {
public:
    explicit FifoFeed(const std::filesystem::path& path);
    ~FifoFeed() { close_writer(); }
    FifoFeed(const FifoFeed&) = delete;
    FifoFeed& operator=(const FifoFeed&) = delete;

    // Blocks until the reader has opened the FIFO and taken most of the bytes.
    void feed(std::size_t size, char byte = '\r');
    void close_writer();

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

inline constexpr std::size_t more_than_a_pipe = 4 << 20;

// What every run prints first.
extern const std::string banners;

// Whether kelbrin can be run under strace here; if not, why not.
bool strace_works(std::string& why);

// Hands a tree to the unprivileged user (65534) a root run with as_nobody
// becomes, so that permissions bind it; nothing when not run by root.
void give_to_nobody(const std::filesystem::path& top);

}  // namespace kelbrin::testing_support
