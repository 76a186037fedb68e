#include "cli/progress.h"

#include "platform/files.h"

#include <cstdio>

namespace kelbrin {

namespace {

constexpr auto quiet_start = std::chrono::seconds(1);
constexpr auto redraw_interval = std::chrono::milliseconds(200);
constexpr double MiB = 1024.0 * 1024.0;

}  // namespace

ProgressLine::ProgressLine(bool quiet)
    : enabled_(!quiet && standard_error_is_terminal()), file_started_(Clock::now()), next_draw_(file_started_ + quiet_start)
{
}

void ProgressLine::begin_file(const std::string& name, std::int64_t total_bytes, int file_number, int file_count)
{
    name_ = name;
    total_bytes_ = total_bytes;
    file_number_ = file_number;
    file_count_ = file_count;
    file_started_ = Clock::now();
}

void ProgressLine::update(std::uint64_t bytes_done)
{
    if (!enabled_)
        return;
    const auto now = Clock::now();
    if (now < next_draw_)
        return;
    next_draw_ = now + redraw_interval;
    draw(bytes_done, now);
}

void ProgressLine::draw(std::uint64_t bytes_done, Clock::time_point now)
{
    const double seconds = std::chrono::duration<double>(now - file_started_).count();
    const double rate = seconds > 0 ? static_cast<double>(bytes_done) / MiB / seconds : 0;
    char place[32] = "";
    if (file_count_ > 1)
        std::snprintf(place, sizeof place, "[%d/%d] ", file_number_, file_count_);
    char amount[64];
    if (total_bytes_ > 0)
        std::snprintf(amount, sizeof amount, "%.1f of %.1f MiB (%d%%)", static_cast<double>(bytes_done) / MiB,
                      static_cast<double>(total_bytes_) / MiB,
                      static_cast<int>(100.0 * static_cast<double>(bytes_done) / static_cast<double>(total_bytes_)));
    else
        std::snprintf(amount, sizeof amount, "%.1f MiB", static_cast<double>(bytes_done) / MiB);
    // \r returns to the start of the line, \033[K erases what an earlier,
    // longer line left behind.
    std::fprintf(stderr, "\r%s%s: %s, %.1f MiB/s\033[K", place, name_.c_str(), amount, rate);
    drawn_ = true;
}

void ProgressLine::clear()
{
    if (drawn_)
        std::fputs("\r\033[K", stderr);
    drawn_ = false;
}

}  // namespace kelbrin
