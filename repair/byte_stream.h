#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kelbrin {

// What one read gave: `size` bytes, or the end of the input (size 0), or a
// failure (error is the system's code of it, never 0 then).
struct ReadResult {
    std::size_t size = 0;
    int error = 0;
};

// Where the filter's bytes come from. A read is retried by the source when
// a signal interrupts it; it may return fewer bytes than asked for.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual ReadResult read(unsigned char* data, std::size_t capacity) = 0;
};

// Where the filter's bytes go: all of them, or a failure.
class ByteSink {
public:
    virtual ~ByteSink() = default;
    // 0, or the system's code of the failure.
    virtual int write_all(const unsigned char* data, std::size_t size) = 0;
    // The bytes of `first` then those of `second`, as one write where the
    // sink can (a file: one system call instead of two). 0, or the failure.
    virtual int write_all(std::span<const unsigned char> first, std::span<const unsigned char> second)
    {
        if (const int error = write_all(first.data(), first.size()))
            return error;
        return write_all(second.data(), second.size());
    }
    // Whether bytes already written can be written over: a new file's can,
    // a pipe's cannot.
    virtual bool can_rewrite() const { return false; }
    // Writes `size` bytes over those written at `offset` (counted from the
    // first byte this sink was given). 0, or the failure.
    virtual int rewrite(std::uint64_t /*offset*/, const unsigned char* /*data*/, std::size_t /*size*/) { return EINVAL; }
};

// A sink that keeps nothing: for a run that only counts.
class DiscardingSink : public ByteSink {
public:
    int write_all(const unsigned char*, std::size_t) override { return 0; }
};

}  // namespace kelbrin
