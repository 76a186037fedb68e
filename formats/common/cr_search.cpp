#include "formats/common/cr_search.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace kelbrin::formats {

namespace {

constexpr unsigned char CR = 0x0D;
constexpr unsigned char LF = 0x0A;

// Ways to choose `count` of n items with repetition, saturating.
std::uint64_t multisets(std::size_t n, std::size_t count)
{
    if (n == 0)
        return count == 0 ? 1 : 0;
    std::uint64_t ways = 1;
    for (std::size_t i = 1; i <= count; ++i) {
        const std::uint64_t factor = n + i - 1;
        if (ways > std::numeric_limits<std::uint64_t>::max() / factor)
            return std::numeric_limits<std::uint64_t>::max();
        ways = ways * factor / i;
    }
    return ways;
}

// Calls visit(indices, value) for every non-decreasing choice of `count`
// candidate indices, value being the xor of weight[rank][index] over them.
template <typename Visit>
void each_choice(const std::vector<std::vector<std::uint32_t>>& weight, std::size_t first_rank,
                 std::size_t count, std::size_t n, Visit&& visit)
{
    std::vector<std::size_t> picked(count, 0);
    std::vector<std::uint32_t> value(count + 1, 0);
    if (count == 0) {
        visit(picked, 0u);
        return;
    }
    std::size_t depth = 0;
    picked[0] = 0;
    while (true) {
        value[depth + 1] = value[depth] ^ weight[first_rank + depth][picked[depth]];
        if (depth + 1 < count) {
            ++depth;
            picked[depth] = picked[depth - 1];
            continue;
        }
        if (!visit(picked, value[count]))
            return;
        // Next: the deepest index that can still grow.
        while (true) {
            if (++picked[depth] < n)
                break;
            if (depth == 0)
                return;
            --depth;
        }
    }
}

}  // namespace

std::vector<std::size_t> lf_positions(std::span<const unsigned char> bytes, std::size_t from)
{
    std::vector<std::size_t> found;
    const unsigned char* const start = bytes.data();
    const unsigned char* const end = start + bytes.size();
    for (const unsigned char* at = start + std::min(from, bytes.size()); at < end; ++at) {
        at = static_cast<const unsigned char*>(std::memchr(at, LF, static_cast<std::size_t>(end - at)));
        if (!at)
            break;
        found.push_back(static_cast<std::size_t>(at - start));
    }
    return found;
}

std::vector<std::vector<std::size_t>> small_insertions(std::span<const unsigned char> bytes, std::size_t from,
                                                       std::size_t to, std::size_t most)
{
    const std::vector<std::size_t> lfs = lf_positions(bytes.first(std::min(to, bytes.size())), from);
    std::vector<std::vector<std::size_t>> ways{{}};
    std::size_t previous_begin = 0;
    for (std::size_t size = 1; size <= most && !lfs.empty(); ++size) {
        const std::size_t previous_end = ways.size();
        for (std::size_t w = previous_begin; w < previous_end; ++w)
            for (const std::size_t lf : lfs)
                if ((ways[w].empty() || ways[w].back() <= lf) && ways.size() < max_small_insertions) {
                    std::vector<std::size_t> longer = ways[w];
                    longer.push_back(lf);
                    ways.push_back(std::move(longer));
                }
        previous_begin = previous_end;
    }
    return ways;
}

std::vector<unsigned char> with_crs(std::span<const unsigned char> bytes, std::span<const std::size_t> before)
{
    std::vector<unsigned char> out;
    out.reserve(bytes.size() + before.size());
    std::size_t at = 0;
    for (const std::size_t lf : before) {
        out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(lf));
        out.push_back(CR);
        at = lf;
    }
    out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.end());
    return out;
}

// With CRs put back before positions p1 <= ... <= pk of the n message bytes,
// the final register is Z^k(F) xor the sum over m of Z^(k-m)(g(p_m)), where
// F is the register over the message as it is, Z^j moves a register over j
// zero bytes, and g(p) = Z^(n-p)(T xor a_p xor Z a_p) xor U xor Z U, with
// a_p the register (from 0) over the head and the first p bytes, U that
// over the head and the whole message and T that over a lone CR. Each g is one pass and one Z^(n-p).
SearchResult search_crs(const Crc& crc, const CrSearch& search, const SearchCaps& caps)
{
    SearchResult result;
    const std::size_t k = search.lost;
    const auto& message = search.message;
    const std::size_t n = message.size();
    // What this search costs: a pass over the bytes, a share per candidate, the halves' ways.
    const std::size_t left_size = k / 2;
    const std::size_t right_size = k - left_size;
    const std::uint64_t right_ways = multisets(search.candidates.size(), right_size);
    const std::uint64_t left_ways = multisets(search.candidates.size(), left_size);
    if (right_ways > caps.max_combinations || left_ways > caps.max_combinations) {
        result.complete = false;
        return result;
    }
    const std::uint64_t cost = search.head.size() + n + 64 * search.candidates.size() * k + right_ways + left_ways;
    if (caps.budget != nullptr) {
        if (*caps.budget < cost) {
            result.complete = false;
            return result;
        }
        *caps.budget -= cost;
    }
    const CrcModel& model = crc.model();
    const std::uint32_t target_register = search.expected ^ model.xorout;
    // The register (from 0) over the head and message; from the initial value it differs by init moved over them all.
    const auto from_zero_to_as_is = [&](std::uint32_t from_zero) {
        return from_zero ^ crc.advance_zeros(model.init, search.head.size() + n);
    };
    if (k == 0) {
        result.tried = 1;
        if (from_zero_to_as_is(crc.advance(crc.advance(0, search.head), message)) == target_register)
            result.fits.emplace_back();
        return result;
    }
    const std::size_t count = search.candidates.size();
    if (count == 0)
        return result;

    // One pass: the register at each candidate, then at the end.
    std::vector<std::uint32_t> prefixes(count);
    std::uint32_t prefix = crc.advance(0, search.head);
    std::size_t done = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t p = search.candidates[i];
        prefix = crc.advance(prefix, message.subspan(done, p - done));
        done = p;
        prefixes[i] = prefix;
    }
    const std::uint32_t whole = crc.advance(prefix, message.subspan(done));
    const std::uint32_t as_is = from_zero_to_as_is(whole);
    const std::uint32_t whole_term = whole ^ crc.advance_zeros(whole, 1);
    const std::uint32_t lone_cr = crc.advance(0, {&CR, 1});
    std::vector<std::uint32_t> g(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t a = prefixes[i];
        g[i] = crc.advance_zeros(lone_cr ^ a ^ crc.advance_zeros(a, 1), n - search.candidates[i]) ^ whole_term;
    }
    // weight[m][i]: the share of candidate i at rank m (0-based), Z^(k-1-m)(g).
    std::vector<std::vector<std::uint32_t>> weight(k, std::vector<std::uint32_t>(count));
    weight[k - 1] = g;
    for (std::size_t m = k - 1; m-- > 0;)
        for (std::size_t i = 0; i < count; ++i)
            weight[m][i] = crc.advance_zeros(weight[m + 1][i], 1);
    const std::uint32_t target = crc.advance_zeros(as_is, k) ^ target_register;

    // The right half's sums, sorted by value; the left half looks its complement up.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> right_by_value;  // value, choice number
    std::vector<std::size_t> right_choices;  // right_size indices each
    right_by_value.reserve(static_cast<std::size_t>(right_ways));
    right_choices.reserve(static_cast<std::size_t>(right_ways) * right_size);
    each_choice(weight, left_size, right_size, count, [&](const std::vector<std::size_t>& picked, std::uint32_t value) {
        right_by_value.emplace_back(value, static_cast<std::uint32_t>(right_choices.size() / right_size));
        right_choices.insert(right_choices.end(), picked.begin(), picked.end());
        ++result.tried;
        return true;
    });
    std::sort(right_by_value.begin(), right_by_value.end());
    each_choice(weight, 0, left_size, count, [&](const std::vector<std::size_t>& picked, std::uint32_t value) {
        ++result.tried;
        const std::uint32_t wanted = value ^ target;
        for (auto it = std::lower_bound(right_by_value.begin(), right_by_value.end(), std::make_pair(wanted, std::uint32_t{0}));
             it != right_by_value.end() && it->first == wanted; ++it) {
            const std::size_t* right = &right_choices[it->second * right_size];
            if (left_size > 0 && right[0] < picked.back())
                continue;
            std::vector<std::size_t> fit;
            for (const std::size_t i : picked)
                fit.push_back(search.candidates[i]);
            for (std::size_t j = 0; j < right_size; ++j)
                fit.push_back(search.candidates[right[j]]);
            result.fits.push_back(std::move(fit));
            if (result.fits.size() >= caps.max_fits) {
                result.complete = false;
                return false;
            }
        }
        return true;
    });
    return result;
}

}  // namespace kelbrin::formats
