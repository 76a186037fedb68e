#pragma once
// Files worked on side by side (-j N). Each job runs on one of N threads
// and hands back how to report it; the reports run on the calling thread in
// the order the jobs were given, so the output, the counts and the exit
// status are those of a run of one file at a time. With one thread a job
// runs and is reported at once, on the calling thread.

#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace kelbrin {

class OrderedJobs {
public:
    using Report = std::function<void()>;
    using Job = std::function<Report()>;  // the work; what it returns reports it

    explicit OrderedJobs(unsigned threads);
    ~OrderedJobs();
    OrderedJobs(const OrderedJobs&) = delete;
    OrderedJobs& operator=(const OrderedJobs&) = delete;

    // Starts the job and reports the jobs done so far, in order. Waits while
    // twice as many jobs as threads are not yet reported: the open files and
    // finished outcomes held at once stay bounded.
    void add(Job job);
    // A report with no work, in its place among the jobs' (a walk's error).
    void add_report(Report report);
    // Waits for every job given, reporting each.
    void drain();

private:
    void work();
    void report_finished();

    unsigned threads_;
    std::deque<std::future<Report>> unreported_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::packaged_task<Report()>> waiting_;
    bool stopping_ = false;
    std::vector<std::thread> workers_;
};

}  // namespace kelbrin
