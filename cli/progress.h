#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace kelbrin {

// One self-updating line on standard error for long runs: bytes done of the
// total, percent, rate and, in batch mode, which file of how many. It shows
// only when standard error is a terminal and the run is not quiet, and only
// after the work has lasted a second; it redraws a few times a second.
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
    void draw(std::uint64_t bytes_done, Clock::time_point now);

    bool enabled_;
    bool drawn_ = false;
    Clock::time_point file_started_;
    Clock::time_point next_draw_;
    std::string name_;
    std::int64_t total_bytes_ = -1;
    int file_number_ = 1;
    int file_count_ = 1;
};

}  // namespace kelbrin
