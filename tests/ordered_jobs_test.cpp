// Jobs side by side are reported in the order they were given, whatever
// order they finish in, and none is lost.
#include "cli/ordered_jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace kelbrin {
namespace {

TEST(OrderedJobs, ReportsInTheOrderGivenWhateverOrderTheyFinishIn)
{
    for (const unsigned threads : {1u, 2u, 5u}) {
        SCOPED_TRACE(threads);
        std::vector<int> reported;
        std::atomic<int> running{0};
        std::atomic<int> most_at_once{0};
        {
            OrderedJobs jobs(threads);
            for (int i = 0; i < 24; ++i) {
                if (i % 7 == 3)
                    jobs.add_report([&reported, i] { reported.push_back(i); });
                else
                    jobs.add([&, i]() -> OrderedJobs::Report {
                        const int now = ++running;
                        for (int seen = most_at_once; now > seen && !most_at_once.compare_exchange_weak(seen, now);) {
                        }
                        // The earlier jobs take longer: they finish last.
                        std::this_thread::sleep_for(std::chrono::milliseconds(2 * (24 - i) % 13));
                        --running;
                        return [&reported, i] { reported.push_back(i); };
                    });
            }
            jobs.drain();
        }
        std::vector<int> expected(24);
        for (int i = 0; i < 24; ++i)
            expected[static_cast<std::size_t>(i)] = i;
        EXPECT_EQ(reported, expected);
        EXPECT_LE(most_at_once.load(), static_cast<int>(threads));
        if (threads > 1) {
            EXPECT_GT(most_at_once.load(), 1);
        }
    }
}

}  // namespace
}  // namespace kelbrin
