/*
 * Runs jobs on worker threads while the calling thread runs their reports in the order given. add
 * puts a task in waiting_ for the workers and its future in unreported_, which the calling thread
 * alone touches, so the mutex guards just waiting_ and stopping_. Reports still queued at
 * destruction are dropped, so drain has to come first.
 */
#include "cli/ordered_jobs.h"

#include <chrono>

namespace kelbrin {

OrderedJobs::OrderedJobs(unsigned threads) : threads_(threads < 1 ? 1 : threads)
{
    if (threads_ > 1)
        for (unsigned i = 0; i < threads_; ++i)
            workers_.emplace_back([this] { work(); });
}

OrderedJobs::~OrderedJobs()
{
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        waiting_.clear();  // jobs never started: a report failed and the run ends
    }
    wake_.notify_all();
    for (std::thread& worker : workers_)
        worker.join();
}

void OrderedJobs::add(Job job)
{
    if (threads_ == 1) {
        job()();
        return;
    }
    std::packaged_task<Report()> task(std::move(job));
    unreported_.push_back(task.get_future());
    {
        const std::lock_guard lock(mutex_);
        waiting_.push_back(std::move(task));
    }
    wake_.notify_one();
    report_finished();
    // With 4 threads this waits once 8 are unreported, so add returns with at most 7.
    while (unreported_.size() >= 2 * threads_) {
        Report report = unreported_.front().get();
        unreported_.pop_front();
        report();
    }
}

void OrderedJobs::add_report(Report report)
{
    if (threads_ == 1 || unreported_.empty()) {
        report();
        return;
    }
    std::promise<Report> ready;
    ready.set_value(std::move(report));
    unreported_.push_back(ready.get_future());
}

void OrderedJobs::drain()
{
    while (!unreported_.empty()) {
        Report report = unreported_.front().get();
        unreported_.pop_front();
        report();
    }
}

void OrderedJobs::report_finished()
{
    // Stops at the first unfinished job: with A and C done and B running, A is reported and C
    // waits.
    while (!unreported_.empty() &&
           unreported_.front().wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        Report report = unreported_.front().get();
        unreported_.pop_front();
        report();
    }
}

void OrderedJobs::work()
{
    for (;;) {
        std::packaged_task<Report()> task;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
            // The wait ended with nothing queued, so stopping_ is set.
            if (waiting_.empty())
                return;
            task = std::move(waiting_.front());
            waiting_.pop_front();
        }
        // Run outside the lock, or the jobs would go one at a time.
        task();
    }
}

}  // namespace kelbrin
