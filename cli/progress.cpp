/*
 * Draws one self-overwriting status line on standard error for files worked on by one or more
 * threads. begin_file records a file under the calling thread's id, and update has to come from
 * that same thread to find it. The mutex guards the records, drawn_ and the shared next_draw_.
 * When quiet or away from a terminal, the public methods return at once.
 */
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
    : enabled_(!quiet && standard_error_is_terminal()), next_draw_(Clock::now() + quiet_start)
{
}

void ProgressLine::begin_file(const std::string& name, std::int64_t total_bytes, int file_number, int file_count)
{
    if (!enabled_)
        return;
    const std::lock_guard lock(mutex_);
    // A thread's next file overwrites its entry, so the map grows with threads, not with files.
    files_[std::this_thread::get_id()] = {.started = Clock::now(), .name = name, .total_bytes = total_bytes,
                                          .number = file_number, .count = file_count};
}

void ProgressLine::update(std::uint64_t bytes_done)
{
    if (!enabled_)
        return;
    const auto now = Clock::now();
    const std::lock_guard lock(mutex_);
    // next_draw_ is shared: the first thread past it draws and moves it on by 200 ms, holding back
    // the others too.
    if (now < next_draw_)
        return;
    const auto file = files_.find(std::this_thread::get_id());
    if (file == files_.end())
        return;
    next_draw_ = now + redraw_interval;
    draw(file->second, bytes_done, now);
}

void ProgressLine::draw(const File& file, std::uint64_t bytes_done, Clock::time_point now)
{
    const double seconds = std::chrono::duration<double>(now - file.started).count();
    // No time may have passed yet on a coarse clock; the rate is then 0 instead of a division by
    // zero.
    const double rate = seconds > 0 ? static_cast<double>(bytes_done) / MiB / seconds : 0;
    char place[32] = "";
    if (file.count > 1)
        std::snprintf(place, sizeof place, "[%d/%d] ", file.number, file.count);
    char amount[64];
    // 50 MiB done of 200 gives "50.0 of 200.0 MiB (25%)". A total of 0 has no percentage to show.
    if (file.total_bytes > 0)
        std::snprintf(amount, sizeof amount, "%.1f of %.1f MiB (%d%%)", static_cast<double>(bytes_done) / MiB,
                      static_cast<double>(file.total_bytes) / MiB,
                      static_cast<int>(100.0 * static_cast<double>(bytes_done) / static_cast<double>(file.total_bytes)));
    else
        std::snprintf(amount, sizeof amount, "%.1f MiB", static_cast<double>(bytes_done) / MiB);
    // \r returns to the start of the line, \033[K erases what an earlier,
    // longer line left behind.
    std::fprintf(stderr, "\r%s%s: %s, %.1f MiB/s\033[K", place, file.name.c_str(), amount, rate);
    drawn_ = true;
}

void ProgressLine::clear()
{
    if (!enabled_)
        return;
    const std::lock_guard lock(mutex_);
    // If nothing was drawn, no escape codes are written.
    if (drawn_)
        std::fputs("\r\033[K", stderr);
    drawn_ = false;
}

}  // namespace kelbrin
