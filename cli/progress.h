#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace kelbrin {

// One self-updating line on standard error for long runs: bytes done of the
// total, percent, rate and, in batch mode, which file of how many. It shows
// only when standard error is a terminal and the run is not quiet, and only
// after the work has lasted a second; it redraws a few times a second.
// Jobs side by side (-j) share it: each thread tells of its own file, and
// the line shows the one that drew last.
class ProgressLine {
public:
    explicit ProgressLine(bool quiet);
    ~ProgressLine() { clear(); }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // total_bytes < 0 when unknown; file_count > 1 names the file's place.
    void begin_file(const std::string& name, std::int64_t total_bytes, int file_number, int file_count);
    void update(std::uint64_t bytes_done);
    // Erases the line, if one is drawn, before anything else is printed.
    void clear();

private:
    using Clock = std::chrono::steady_clock;
    struct File {
        Clock::time_point started;
        std::string name;
        std::int64_t total_bytes = -1;
        int number = 1;
        int count = 1;
    };
    void draw(const File& file, std::uint64_t bytes_done, Clock::time_point now);

    const bool enabled_;
    std::mutex mutex_;
    bool drawn_ = false;
    Clock::time_point next_draw_;
    std::map<std::thread::id, File> files_;  // each thread's file
};

}  // namespace kelbrin
