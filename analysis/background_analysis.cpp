/*
 * Judges a file on a second thread, fed through a short queue of copied chunks. The caller fills
 * the queue, the thread drains it, and finishing or destroying the object closes it and joins. One
 * mutex guards the queue, the spare buffers and the flags; the result and any exception are read
 * only after the join.
 */
#include "analysis/background_analysis.h"

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

namespace kelbrin {

BackgroundAnalysis::BackgroundAnalysis(std::int64_t expected_size) : expected_size_(expected_size)
{
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        here_.emplace(32 * 1024, expected_size_);
    }
}

BackgroundAnalysis::~BackgroundAnalysis()
{
    if (thread_.joinable()) {
        end(true);
        thread_.join();
    }
}

void BackgroundAnalysis::run()
{
    try {
        StreamJudge judge(32 * 1024, expected_size_);
        for (std::vector<unsigned char> chunk; take(chunk);)
            judge.add(chunk.data(), chunk.size());
        result_ = judge.finish();
    } catch (...) {
        failure_ = std::current_exception();
    }
    // Reached after an exception too: an add() waiting on a full queue would otherwise never wake.
    const std::lock_guard lock(mutex_);
    stopped_ = true;
    changed_.notify_all();
}

void BackgroundAnalysis::add(const unsigned char* data, std::size_t size)
{
    if (here_) {
        here_->add(data, size);
        return;
    }
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return waiting_.size() < chunks_ahead || stopped_; });
    if (stopped_)
        return;
    std::vector<unsigned char> chunk;
    if (!spare_.empty()) {
        chunk = std::move(spare_.back());
        spare_.pop_back();
    }
    // With one caller adding, the queue can only shrink while unlocked, so the limit still holds
    // at the push.
    lock.unlock();
    chunk.assign(data, data + size);  // copied outside the lock
    lock.lock();
    waiting_.push_back(std::move(chunk));
    changed_.notify_all();
}

// The next chunk for the analysis thread; the one it read before goes back
// to be used again.
bool BackgroundAnalysis::take(std::vector<unsigned char>& chunk)
{
    std::unique_lock lock(mutex_);
    if (!chunk.empty()) {
        spare_.push_back(std::move(chunk));
        chunk = {};
    }
    changed_.wait(lock, [this] { return !waiting_.empty() || ended_; });
    // An ended queue is still drained unless dropped: with two chunks waiting, two more calls
    // return true, then one false.
    if (waiting_.empty() || dropped_)
        return false;
    chunk = std::move(waiting_.front());
    waiting_.pop_front();
    changed_.notify_all();
    return true;
}

void BackgroundAnalysis::end(bool drop_the_rest)
{
    const std::lock_guard lock(mutex_);
    ended_ = true;
    dropped_ = drop_the_rest;
    changed_.notify_all();
}

Analysis BackgroundAnalysis::finish()
{
    if (here_)
        return here_->finish();
    // The join must come before failure_ and result_ are read, as the thread writes both without
    // the lock.
    end(false);
    thread_.join();
    if (failure_)
        std::rethrow_exception(failure_);
    return std::move(result_);
}

}  // namespace kelbrin
