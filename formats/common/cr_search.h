#pragma once
// The CR search every format shares. A unit (a chunk, a page, a frame, a
// member) that came up `lost` bytes short after the plain repair lost that
// many CRs, each before one of its LFs. Which LFs is decided by the unit's
// checksum: a CRC register is linear, so the effect of a CR before each
// candidate LF on the final register is computed once, in one pass; one
// lost CR is then a lookup and two or more a meet in the middle over the
// halves. Work is capped; what was not tried is said, never guessed.

#include "formats/common/crc.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kelbrin::formats {

struct CrSearch {
    std::span<const unsigned char> head;     // bytes the checksum covers first, none of them a candidate
    std::span<const unsigned char> message;  // the bytes after them, as the plain repair left them
    std::vector<std::size_t> candidates;     // positions in message of the LFs a CR may go before, ascending
    std::size_t lost = 0;                    // CRs to put back
    std::uint32_t expected = 0;              // the checksum the unit carries
};

struct SearchCaps {
    std::uint64_t max_combinations = 4'000'000;  // ways of one half of the search tried, at most
    std::size_t max_fits = 16;                    // fits returned, at most
    // Work left for the whole file, shared by its searches (each draws on
    // it, a search that would overdraw it is not made): the bound on a file
    // of many short units. None: each search bounded alone.
    std::uint64_t* budget = nullptr;
};

// A budget for the searches of a file of `size` bytes.
// A unit of work is about a byte passed through a CRC or one way of a
// half tried: 64 per byte of the file, plus a floor for a small file's
// few searches.
inline std::uint64_t search_budget(std::size_t size)
{
    return std::uint64_t{250'000} + 64 * std::uint64_t{size};
}

struct SearchResult {
    // Each fit: the candidate positions (ascending; one LF may take more
    // than one CR) whose CRs make the checksum match. A short checksum
    // fits by chance: the caller confirms each one by its own check.
    std::vector<std::vector<std::size_t>> fits;
    bool complete = true;        // every way was tried (false: the cap stopped it)
    std::uint64_t tried = 0;     // ways looked at
};

// The LFs of `bytes` from `from` on, as candidates.
std::vector<std::size_t> lf_positions(std::span<const unsigned char> bytes, std::size_t from = 0);

SearchResult search_crs(const Crc& crc, const CrSearch& search, const SearchCaps& caps = {});

// Every way to put back at most `most` CRs before the LFs of bytes[from, to)
// (one LF may take more than one), fewest first, the empty way first: for
// a header that may have lost a CR itself.
// `caps` with a budget for a file of `size` bytes (held in `storage`)
// unless it has one.
inline SearchCaps with_budget(SearchCaps caps, std::size_t size, std::uint64_t& storage)
{
    if (caps.budget == nullptr) {
        storage = search_budget(size);
        caps.budget = &storage;
    }
    return caps;
}

// At most max_small_insertions ways are given: a header full of LFs is no header.
inline constexpr std::size_t max_small_insertions = 256;
std::vector<std::vector<std::size_t>> small_insertions(std::span<const unsigned char> bytes, std::size_t from,
                                                       std::size_t to, std::size_t most);

// `bytes` with a CR put back before each of the positions (ascending).
std::vector<unsigned char> with_crs(std::span<const unsigned char> bytes, std::span<const std::size_t> before);

}  // namespace kelbrin::formats
