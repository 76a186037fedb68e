#pragma once
// How many LFs a stretch of a file holds, asked many times: a lost CR
// stood before an LF that is still there, so a stretch cannot have lost
// more bytes than it holds LFs. A count at every 64th byte (a sixteenth of
// the file's size in memory) and a short count on either side.

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

namespace kelbrin::formats {

class LfCount {
public:
    explicit LfCount(std::span<const unsigned char> bytes) : bytes_(bytes)
    {
        marks_.reserve(bytes.size() / step + 1);
        std::uint32_t count = 0;
        for (std::size_t at = 0; at < bytes.size(); at += step) {
            marks_.push_back(count);
            const auto block = bytes.subspan(at, std::min(step, bytes.size() - at));
            count += static_cast<std::uint32_t>(std::count(block.begin(), block.end(), 0x0A));
        }
    }

    // LFs in [from, to), both clamped to the file.
    std::uint64_t in(std::uint64_t from, std::uint64_t to) const
    {
        to = std::min<std::uint64_t>(to, bytes_.size());
        from = std::min(from, to);
        return before(static_cast<std::size_t>(to)) - before(static_cast<std::size_t>(from));
    }

private:
    static constexpr std::size_t step = 64;

    std::uint64_t before(std::size_t at) const
    {
        if (at == 0)
            return 0;
        const std::size_t mark = (at - 1) / step;
        const auto first = bytes_.begin() + static_cast<std::ptrdiff_t>(mark * step);
        const auto last = bytes_.begin() + static_cast<std::ptrdiff_t>(at);
        return marks_[mark] + static_cast<std::uint64_t>(std::count(first, last, 0x0A));
    }

    std::span<const unsigned char> bytes_;
    std::vector<std::uint32_t> marks_;
};

}  // namespace kelbrin::formats
