#pragma once
// A source and a sink in memory, for running the filter without files: used
// by the tests and the fuzz targets.

#include "repair/byte_stream.h"

#include <algorithm>
#include <cstddef>
#include <vector>

namespace kelbrin::testing_support {

// Gives the bytes in reads as large as asked for. The bytes are not copied:
// they must outlive the source.
class MemorySource : public ByteSource {
public:
    explicit MemorySource(const std::vector<unsigned char>& bytes) : bytes_(bytes) {}
    ReadResult read(unsigned char* data, std::size_t capacity) override
    {
        const std::size_t size = std::min(capacity, bytes_.size() - at_);
        std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(at_), size, data);
        at_ += size;
        return {.size = size};
    }

private:
    const std::vector<unsigned char>& bytes_;
    std::size_t at_ = 0;
};

// Keeps everything written to it.
class MemorySink : public ByteSink {
public:
    int write_all(const unsigned char* data, std::size_t size) override
    {
        bytes.insert(bytes.end(), data, data + size);
        return 0;
    }
    std::vector<unsigned char> bytes;
};

// Keeps everything written to it, and lets it be written over: as a new file does.
class RewritableMemorySink : public MemorySink {
public:
    bool can_rewrite() const override { return true; }
    int rewrite(std::uint64_t offset, const unsigned char* data, std::size_t size) override
    {
        if (offset + size > bytes.size())
            return EINVAL;
        std::copy_n(data, size, bytes.begin() + static_cast<std::ptrdiff_t>(offset));
        return 0;
    }
};

}  // namespace kelbrin::testing_support
