#pragma once
// The verdict on a file worked out on a thread of its own, fed with copies
// of what the repair reads: where a second core is free, judging a file
// costs its repair next to no time.

#include "analysis/analyze_stream.h"
#include "repair/byte_stream.h"

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace kelbrin {

class BackgroundAnalysis {
public:
    // `expected_size`: the file's size where known (-1: not known).
    explicit BackgroundAnalysis(std::int64_t expected_size = -1);
    // Without finish(), the analysis is dropped: what it still holds is left
    // unread and the thread ends.
    ~BackgroundAnalysis();
    BackgroundAnalysis(const BackgroundAnalysis&) = delete;
    BackgroundAnalysis& operator=(const BackgroundAnalysis&) = delete;

    // A copy of the next bytes of the file. Waits while the analysis is a
    // few chunks behind, so that memory stays bounded.
    void add(const unsigned char* data, std::size_t size);
    // The verdict on all that was added (drunk_spots and read_error are the
    // caller's, as analyze_stream leaves them). Rethrows what the analysis
    // threw (out of memory).
    Analysis finish();

private:
    void run();
    bool take(std::vector<unsigned char>& chunk);  // false at the end
    void end(bool drop_the_rest);

    static constexpr std::size_t chunks_ahead = 2;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<unsigned char>> waiting_;
    std::vector<std::vector<unsigned char>> spare_;
    bool ended_ = false;    // nothing more will be added
    bool dropped_ = false;  // what waits is not wanted
    bool stopped_ = false;  // the analysis ended early (it threw)
    Analysis result_{};
    std::exception_ptr failure_{};
    std::int64_t expected_size_ = -1;
    std::thread thread_;
    // Where no thread can be started (address space short): the analysis
    // on the caller's thread, as it reads.
    std::optional<StreamJudge> here_;
};

// A source that hands a copy of every read to a background analysis.
class AnalysedSource : public ByteSource {
public:
    AnalysedSource(ByteSource& input, BackgroundAnalysis& analysis) : input_(input), analysis_(analysis) {}
    ReadResult read(unsigned char* data, std::size_t capacity) override
    {
        const ReadResult got = input_.read(data, capacity);
        if (got.error == 0 && got.size > 0)
            analysis_.add(data, got.size);
        return got;
    }

private:
    ByteSource& input_;
    BackgroundAnalysis& analysis_;
};

}  // namespace kelbrin
