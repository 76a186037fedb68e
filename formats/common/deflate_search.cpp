#include "formats/common/deflate_search.h"

#include "formats/common/cr_search.h"
#include "formats/common/crc.h"
#include "formats/common/traced_inflate.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <unordered_map>

namespace kelbrin::formats {

namespace {

constexpr unsigned char CR = 0x0D;
constexpr std::size_t window_size = 32768;
// What holding one way of the search costs the budget.
constexpr std::uint64_t units_per_way = 64;
// A branch looks at most at one block's end in each stretch of this many
// bytes of the data: the first it meets there. Branches in step meet the
// same ones, and a stream of empty blocks costs no more than its bytes.
constexpr std::size_t block_edge_stretch = 4096;
// What looking at a block's end costs the budget: the window copied and
// hashed, about as much work as inflating a few KiB.
constexpr std::uint64_t units_per_block_edge = 1024;
// Our own inflate from a block's end, per CR level: how often, and how far
// (it holds 7 bytes per byte made).
constexpr std::size_t paths_per_level = 2;
constexpr std::size_t max_path_output = std::size_t{2} << 20;
// What meeting a path costs the budget: the copies after the block end and
// the windows scanned, about as much work as inflating 8 KiB.
constexpr std::uint64_t units_per_path_meeting = 8192;

// The CRC-32 of what follows a stretch of `count` more bytes: its
// difference from another's moves on as the register does over zeros.
// The register's powers repeat every 2^32 - 1 bytes, so a count may be
// negative (back to before the bytes).
std::uint32_t shifted(std::uint32_t difference, std::int64_t count)
{
    constexpr std::int64_t period = 0xFFFFFFFFll;
    const std::int64_t ahead = ((count % period) + period) % period;
    return crc32_zlib_engine().advance_zeros(difference, static_cast<std::uint64_t>(ahead));
}

// Where an inflater stands between two deflate blocks: two that agree
// here inflate the same bytes alike from here on.
struct BlockEdge {
    std::size_t pos = 0;           // the next byte of the data it takes
    std::size_t level = 0;         // CRs put back before it
    unsigned held = 0;             // the bits of the last byte taken it has not used, and that byte
    std::uint64_t window = 0;      // a hash of the last 32 KiB it inflated, and how many there are
    bool operator==(const BlockEdge&) const = default;
};

struct BlockEdgeHash {
    std::size_t operator()(const BlockEdge& edge) const
    {
        return std::hash<std::uint64_t>()(edge.window ^ (edge.pos * 0x9E3779B97F4A7C15ull) ^ (edge.level << 48) ^
                                          (std::uint64_t{edge.held} << 40));
    }
};

enum class Stop { fed, block_edge, ended, failed };

// A raw inflate of the data with CRs put back, which stops at each block's
// end, keeps the CRC-32 and length of what it made, and charges the
// budget for what it does.
class Inflater {
public:
    Inflater() { live_ = inflateInit2(&stream_, -15) == Z_OK; }
    Inflater(const Inflater& other)
        : crc_(other.crc_), produced_(other.produced_), pos_(other.pos_), last_(other.last_),
          output_owed_(other.output_owed_), cr_pending_(other.cr_pending_), stop_at_blocks_(other.stop_at_blocks_)
    {
        live_ = other.live_ && inflateCopy(&stream_, const_cast<z_stream*>(&other.stream_)) == Z_OK;
    }
    Inflater& operator=(const Inflater&) = delete;
    ~Inflater()
    {
        if (live_)
            inflateEnd(&stream_);
    }
    bool live() const { return live_; }
    std::uint32_t crc() const { return crc_; }
    std::uint64_t produced() const { return produced_; }
    std::size_t pos() const { return pos_; }  // the next byte of the data to take

    // Whether feed() stops at each block's end (for the copies made from now on too).
    void stop_at_blocks(bool stop) { stop_at_blocks_ = stop; }

    // The next byte it takes is a CR, before data[pos()].
    void put_cr_back() { cr_pending_ = true; }
    bool cr_pending() const { return cr_pending_; }

    // Feeds a CR put back, if any, then data[pos(), to), until all is
    // taken, a block ends (then what is left is fed by the next call), the
    // stream ends or inflate fails. Fails past the size, and when the
    // budget runs out (then `out_of_budget`).
    Stop feed(std::span<const unsigned char> data, std::size_t to, const DeflateTarget& target, std::uint64_t& budget,
              bool& out_of_budget)
    {
        if (cr_pending_) {
            const Stop stop = take({&CR, 1}, target, budget, out_of_budget);
            if (stream_.avail_in == 0)
                cr_pending_ = false;
            if (stop != Stop::fed)
                return stop;
        }
        const Stop stop = take(data.subspan(pos_, to - pos_), target, budget, out_of_budget);
        pos_ = to - stream_.avail_in;
        return stop;
    }

    // Where it stands, just after a block's end; `window` is given the last
    // 32 KiB it inflated.
    BlockEdge edge(std::size_t level, std::vector<unsigned char>& window)
    {
        window.resize(window_size);
        uInt length = 0;
        inflateGetDictionary(&stream_, window.data(), &length);
        window.resize(length);
        const std::uint64_t hash = (std::uint64_t{crc32_zlib_engine().of(window)} << 32) ^
                                   crc32_ogg_engine().of(window) ^ (std::uint64_t{length} << 17);
        const unsigned unused = static_cast<unsigned>(stream_.data_type) & 63;
        return {.pos = pos_, .level = level, .held = (unused << 8) | last_, .window = hash};
    }

private:
    Stop take(std::span<const unsigned char> input, const DeflateTarget& target, std::uint64_t& budget,
              bool& out_of_budget)
    {
        if (!live_)
            return Stop::failed;
        if (budget < input.size()) {
            out_of_budget = true;
            return Stop::failed;
        }
        // Paid for up front, what is not taken given back: the output is
        // paid for on the way, and the budget must never wrap around.
        budget -= input.size();
        stream_.next_in = const_cast<unsigned char*>(input.data());
        stream_.avail_in = static_cast<uInt>(input.size());
        const Stop stop = run(target, budget, out_of_budget);
        const std::size_t taken = input.size() - stream_.avail_in;
        budget += stream_.avail_in;
        if (taken > 0)
            last_ = input[taken - 1];
        if (stop == Stop::fed && stream_.avail_in > 0)
            return Stop::failed;  // inflate took no more and said nothing
        return stop;
    }

    Stop run(const DeflateTarget& target, std::uint64_t& budget, bool& out_of_budget)
    {
        std::array<unsigned char, 16384> out;
        while (true) {
            stream_.next_out = out.data();
            stream_.avail_out = static_cast<uInt>(out.size());
            const int status = inflate(&stream_, stop_at_blocks_ ? Z_BLOCK : Z_NO_FLUSH);
            const std::size_t got = out.size() - stream_.avail_out;
            produced_ += got;
            crc_ = static_cast<std::uint32_t>(crc32(crc_, out.data(), static_cast<uInt>(got)));
            if (!charge_output(got, budget)) {
                out_of_budget = true;
                return Stop::failed;
            }
            if (!target.size_mod_2_32 && produced_ > target.size)
                return Stop::failed;
            if (status == Z_STREAM_END)
                return Stop::ended;
            if (status != Z_OK && status != Z_BUF_ERROR)
                return Stop::failed;
            if (status == Z_OK && (stream_.data_type & 128))
                return Stop::block_edge;
            if (stream_.avail_out > 0)
                return Stop::fed;
        }
    }

    bool charge_output(std::size_t got, std::uint64_t& budget)
    {
        // The remainder carries over so that small outputs are not free: 10 bytes and then 10 more
        // cost 0 units and then 1, with 4 bytes still owed.
        output_owed_ += got;
        const std::uint64_t units = output_owed_ / output_bytes_per_unit;
        output_owed_ %= output_bytes_per_unit;
        if (budget < units)
            return false;
        budget -= units;
        return true;
    }

    z_stream stream_{};
    std::uint32_t crc_ = 0;
    std::uint64_t produced_ = 0;
    std::size_t pos_ = 0;
    unsigned char last_ = 0;
    std::uint64_t output_owed_ = 0;
    bool cr_pending_ = false;
    bool stop_at_blocks_ = false;
    bool live_ = false;
};

// One inflater of the search: the data with `level` CRs put back, the last
// before the LF at `cr_at`, inflated until it ends, fails, or meets one
// met before at a block's end (from there the two inflate alike).
struct Branch {
    std::size_t level = 0;
    std::size_t parent = 0;
    std::size_t cr_at = 0;
    enum class End { open, merged, ended, failed } end = End::open;
    // merged: into `into` at a block's end before the data's byte `at`,
    // where this one had inflated `produced` bytes, the other
    // `into_produced`, their CRC-32s `crc_difference` apart; ended: the
    // CRC-32 and length of the whole output.
    std::size_t into = 0;
    std::size_t at = 0;
    std::uint32_t crc = 0;
    std::uint32_t crc_difference = 0;
    std::uint64_t produced = 0;
    std::uint64_t into_produced = 0;
};

// A way of putting CRs back, as a branch carries it: the output of the
// branch with its first `prefix` bytes replaced by another prefix, whose
// CRC-32 differs from theirs by `crc_difference` and whose length by
// `length_difference`; it goes on with the branch's children from
// `valid_from` on.
struct Way {
    std::uint32_t crc_difference = 0;
    std::int64_t length_difference = 0;
    std::uint64_t prefix = 0;
    std::size_t valid_from = 0;
    std::size_t crs = 0;  // index in Search::placed, or none
    bool merged = false;  // carried over from a branch that fell in step with another
};

constexpr std::size_t no_crs = std::numeric_limits<std::size_t>::max();

struct Registered {
    std::size_t branch;
    std::uint32_t crc;
    std::uint64_t produced;
};

// Two reflected CRC-32 registers multiplied as polynomials modulo the
// CRC's (x^0 is the top bit): zlib's multmodp.
std::uint32_t times(std::uint32_t a, std::uint32_t b)
{
    std::uint32_t product = 0;
    for (std::uint32_t m = 1u << 31; m != 0; m >>= 1) {
        if (a & m)
            product ^= b;
        b = b & 1 ? (b >> 1) ^ 0xEDB88320u : b >> 1;
    }
    return product;
}

std::uint64_t path_key(std::size_t pos, unsigned held)
{
    return (std::uint64_t{pos} << 16) | held;
}

// The data inflated by our own decoder from the block's end where a branch
// (the owner) first stood: which bytes it made were copied, and from
// where. Another branch that stands at one of its block ends makes the
// same symbols from there; its bytes differ from the path's only where a
// copy reaches back into a window that differs.
struct Path {
    std::size_t owner = 0;
    std::size_t level = 0;
    std::uint64_t owner_produced = 0;  // what the owner had made where the path starts
    TracedInflate trace;
    std::vector<std::uint32_t> crc_at;  // the owner's CRC-32 at each block end
    std::unordered_map<std::uint64_t, std::size_t> ends;  // path_key -> block end
    // weight[o]: what a byte xored into output o does to the CRC-32 of the
    // whole output, through every copy made of it after: x^(8 (n - 1 - o))
    // plus the weights of the bytes copied from it.
    std::vector<std::uint32_t> weight;

    void weigh()
    {
        const std::size_t n = trace.output.size();
        const z_crc_t* table = get_crc_table();
        weight.resize(n);
        std::uint32_t power = 1u << 31;
        for (std::size_t o = n; o-- > 0;) {
            weight[o] = power;
            power = (power >> 8) ^ static_cast<std::uint32_t>(table[power & 0xFF]);
        }
        for (std::size_t o = n; o-- > 0;)
            if (const std::size_t d = trace.distance[o]; d != 0 && d <= o)
                weight[o - d] ^= weight[o];
    }

    // What `window` in place of the path's at block end k does to the
    // CRC-32 of the rest: each byte's difference times the weights of the
    // bytes copied from it after that end.
    std::uint32_t difference_after(std::size_t k, std::span<const unsigned char> window) const
    {
        const std::size_t made = trace.block_ends[k].produced;
        const std::size_t size = window.size();
        std::vector<std::uint32_t> reach(size, 0);
        const std::size_t last = std::min(trace.output.size(), made + window_size + 258);
        for (std::size_t o = made; o < last; ++o) {
            const std::size_t d = trace.distance[o];
            if (d == 0 || d <= o - made || made + d - o > size)
                continue;  // a literal, a copy from after the block end, or from before the window
            reach[size - (made + d - o)] ^= weight[o];
        }
        // The product is linear in each factor: the weights of the bytes
        // that differ alike are summed first, and each sum multiplied once.
        std::array<std::uint32_t, 256> by_difference{};
        for (std::size_t w = 0; w < size; ++w) {
            const std::size_t from_end = size - w;
            const unsigned char own = from_end <= made ? trace.output[made - from_end]
                                                       : trace.window[trace.window.size() - (from_end - made)];
            by_difference[own ^ window[w]] ^= reach[w];
        }
        const z_crc_t* table = get_crc_table();
        std::uint32_t after = 0;
        for (std::size_t difference = 1; difference < 256; ++difference)
            if (by_difference[difference] != 0)
                after ^= times(static_cast<std::uint32_t>(table[difference]), by_difference[difference]);
        return after;
    }
};

// The search: every way is a path of branches, each branch inflated only
// until it falls in step with one inflated before. The ways that share a
// branch's end are told apart by their CRC and length alone (CRC-32 being
// linear): each branch of fewer CRs than lost carries a list of its ways;
// for a branch of the last CR, the target asks for one CRC and length of
// its parent's ways, looked up in a table of them.
struct Search {
    std::span<const unsigned char> data;
    std::size_t lost;
    const DeflateTarget& target;
    std::uint64_t& budget;
    std::vector<std::size_t> candidates;
    std::vector<Branch> branches;
    std::unordered_map<BlockEdge, Registered, BlockEdgeHash> edges;
    std::vector<std::pair<std::size_t, std::size_t>> placed;  // (LF, the CRs before it: index or none)
    DeflatePlacement found;
    bool unconfirmed = false;
    std::vector<unsigned char> window;  // the last branch's at its block end
    std::vector<Path> paths;
    std::array<std::size_t, 4> paths_tried{};  // per level (the last for all above)

    void run_branch(std::size_t id, Inflater& inflater)
    {
        const std::size_t level = branches[id].level;
        // A branch's CRs go before the LF of its own last or later ones (a
        // CR CR LF that lost a CR needs two before one LF).
        auto next = std::lower_bound(candidates.begin(), candidates.end(), branches[id].cr_at);
        std::size_t last_stretch = inflater.pos() / block_edge_stretch;
        while (true) {
            const std::size_t to = level < lost && next != candidates.end() ? *next : data.size();
            const Stop stop = inflater.feed(data, to, target, budget, found.capped);
            if (stop == Stop::failed) {
                branches[id].end = Branch::End::failed;
                return;
            }
            if (stop == Stop::ended) {
                const bool whole = inflater.pos() == data.size() && !inflater.cr_pending() && level == lost;
                branches[id].end = whole ? Branch::End::ended : Branch::End::failed;
                branches[id].crc = inflater.crc();
                branches[id].produced = inflater.produced();
                return;
            }
            if (stop == Stop::block_edge) {
                const std::size_t stretch = inflater.pos() / block_edge_stretch;
                if (stretch != last_stretch && meets_another(id, inflater, level))
                    return;
                last_stretch = stretch;
                continue;
            }
            // Fed up to `to`: the data's end without the stream's, or a CR's place.
            if (to == data.size() || budget < data.size() - to) {
                found.capped = found.capped || to < data.size();
                branches[id].end = Branch::End::failed;
                return;
            }
            branch_at(id, inflater, *next);
            if (found.capped)
                return;
            ++next;
        }
    }

    // At a block's end: the branch goes on as one that stood there before
    // (merged, true), or is noted as standing there (false); out of budget,
    // it stops there (failed, true).
    bool meets_another(std::size_t id, Inflater& inflater, std::size_t level)
    {
        if (budget < units_per_block_edge) {
            found.capped = true;
            branches[id].end = Branch::End::failed;
            return true;
        }
        budget -= units_per_block_edge;
        const BlockEdge edge = inflater.edge(level, window);
        const auto [it, first] = edges.try_emplace(edge, Registered{id, inflater.crc(), inflater.produced()});
        if (!first) {
            merge(id, inflater, edge.pos, it->second.branch, it->second.crc, it->second.produced, 0);
            return true;
        }
        if (meets_a_path(id, inflater, edge))
            return true;
        if (paths_tried[std::min(level, paths_tried.size() - 1)]++ < paths_per_level)
            start_path(id, inflater, edge);
        return false;
    }

    // The branch goes on as `into` did from the block's end at `pos`,
    // where `into` had made `into_produced` bytes of CRC-32 `into_crc`;
    // `after` is what the branch's window changes in the CRC-32 of the
    // rest (0 where the windows were the same).
    void merge(std::size_t id, const Inflater& inflater, std::size_t pos, std::size_t into, std::uint32_t into_crc,
               std::uint64_t into_produced, std::uint32_t after)
    {
        Branch& branch = branches[id];
        branch.end = Branch::End::merged;
        branch.into = into;
        branch.at = pos;
        branch.crc_difference = inflater.crc() ^ into_crc ^ after;
        branch.produced = inflater.produced();
        branch.into_produced = into_produced;
    }

    // A path at the branch's level standing where it stands (the same
    // byte and bits, a window as long): the bytes made from here differ
    // from the path's by a linear function of the windows' difference.
    bool meets_a_path(std::size_t id, const Inflater& inflater, const BlockEdge& edge)
    {
        for (Path& path : paths) {
            if (path.level != edge.level || path.owner == id)
                continue;
            const auto end = path.ends.find(path_key(edge.pos, edge.held));
            if (end == path.ends.end())
                continue;
            const std::size_t k = end->second;
            const std::size_t made = path.trace.block_ends[k].produced;
            if (window.size() != std::min(window_size, path.trace.window.size() + made))
                continue;
            if (budget < units_per_path_meeting) {
                found.capped = true;
                branches[id].end = Branch::End::failed;
                return true;
            }
            budget -= units_per_path_meeting;
            const std::uint32_t after = path.difference_after(k, window);
            const std::size_t rest = path.trace.output.size() - made;
            merge(id, inflater, edge.pos, path.owner, path.crc_at[k], path.owner_produced + made,
                  shifted(after, -static_cast<std::int64_t>(rest)));
            return true;
        }
        return false;
    }

    void start_path(std::size_t id, const Inflater& inflater, const BlockEdge& edge)
    {
        auto trace = traced_inflate(data, edge.pos, edge.held >> 8, static_cast<unsigned char>(edge.held & 0xFF), window,
                                    max_path_output, budget);
        if (!trace)
            return;
        Path path{.owner = id,
                  .level = edge.level,
                  .owner_produced = inflater.produced(),
                  .trace = std::move(*trace),
                  .crc_at = {},
                  .ends = {},
                  .weight = {}};
        std::uint32_t crc = inflater.crc();
        std::size_t done = 0;
        for (std::size_t k = 0; k < path.trace.block_ends.size(); ++k) {
            const TracedBlockEnd& end = path.trace.block_ends[k];
            crc = static_cast<std::uint32_t>(crc32_z(crc, path.trace.output.data() + done, end.produced - done));
            done = end.produced;
            path.crc_at.push_back(crc);
            path.ends.emplace(path_key(end.pos, end.unused_bits << 8 | end.last_byte), k);
        }
        path.weigh();
        paths.push_back(std::move(path));
    }

    void branch_at(std::size_t parent, const Inflater& inflater, std::size_t lf)
    {
        Inflater child(inflater);
        if (!child.live())
            return;
        child.put_cr_back();
        child.stop_at_blocks(true);
        branches.push_back({.level = branches[parent].level + 1, .parent = parent, .cr_at = lf});
        run_branch(branches.size() - 1, child);
    }

    std::vector<std::size_t> positions(std::size_t crs) const
    {
        std::vector<std::size_t> out;
        for (; crs != no_crs; crs = placed[crs].second)
            out.push_back(placed[crs].first);
        std::reverse(out.begin(), out.end());
        return out;
    }

    bool charge_ways(std::size_t count)
    {
        if (budget < count * units_per_way) {
            found.capped = true;
            return false;
        }
        budget -= count * units_per_way;
        return true;
    }

    // The ways each branch of fewer CRs than lost carries, level by level:
    // its parent's that go on at its CR, and those of the branches that
    // fell in step with it.
    std::optional<std::vector<std::vector<Way>>> ways_of_branches()
    {
        std::vector<std::vector<Way>> ways(branches.size());
        ways[0].push_back({.valid_from = 0, .crs = no_crs});
        for (std::size_t level = 1; level < lost; ++level) {
            for (std::size_t id = 1; id < branches.size(); ++id) {
                const Branch& branch = branches[id];
                if (branch.level != level)
                    continue;
                for (const Way& way : ways[branch.parent])
                    if (way.valid_from <= branch.cr_at) {
                        placed.emplace_back(branch.cr_at, way.crs);
                        Way own = way;
                        own.valid_from = branch.cr_at;
                        own.crs = placed.size() - 1;
                        ways[id].push_back(own);
                    }
                if (!charge_ways(ways[id].size()))
                    return std::nullopt;
            }
            // A branch merges into one made before it: the latest first.
            for (std::size_t id = branches.size(); id-- > 1;) {
                const Branch& branch = branches[id];
                if (branch.level != level || branch.end != Branch::End::merged)
                    continue;
                if (!charge_ways(ways[id].size()))
                    return std::nullopt;
                for (const Way& way : ways[id])
                    ways[branch.into].push_back(
                        {.crc_difference = branch.crc_difference ^
                                           shifted(way.crc_difference, static_cast<std::int64_t>(branch.produced - way.prefix)),
                         .length_difference = way.length_difference + static_cast<std::int64_t>(branch.produced) -
                                              static_cast<std::int64_t>(branch.into_produced),
                         .prefix = branch.into_produced,
                         .valid_from = std::max(way.valid_from, branch.at),
                         .crs = way.crs,
                         .merged = true});
            }
        }
        return ways;
    }

    // Each last branch's whole output where it ended, or where the branch
    // it fell in step with ended.
    std::vector<std::optional<std::pair<std::uint32_t, std::uint64_t>>> last_outputs() const
    {
        std::vector<std::optional<std::pair<std::uint32_t, std::uint64_t>>> outputs(branches.size());
        for (std::size_t id = 1; id < branches.size(); ++id) {
            const Branch& branch = branches[id];
            if (branch.level != lost)
                continue;
            if (branch.end == Branch::End::ended) {
                outputs[id] = std::pair{branch.crc, branch.produced};
            } else if (branch.end == Branch::End::merged && outputs[branch.into]) {
                const auto [crc, produced] = *outputs[branch.into];
                outputs[id] = std::pair{
                    crc ^ shifted(branch.crc_difference, static_cast<std::int64_t>(produced - branch.into_produced)),
                    produced + branch.produced - branch.into_produced};
            }
        }
        return outputs;
    }

    std::uint64_t length_key(std::int64_t length) const
    {
        const auto value = static_cast<std::uint64_t>(length);
        return target.size_mod_2_32 ? value & 0xFFFFFFFFu : value;
    }

    // Every way of `lost` CRs whose output has the target's CRC and length.
    void match()
    {
        if (lost == 0) {
            if (branches[0].end == Branch::End::ended && length_key(static_cast<std::int64_t>(branches[0].produced)) ==
                                                             target.size && branches[0].crc == target.crc)
                found.fits.push_back({});
            return;
        }
        const auto ways = ways_of_branches();
        if (!ways)
            return;
        const auto outputs = last_outputs();
        // The ways of each parent, by the CRC difference they make before
        // any output (moved back over their prefix) and their length's.
        std::unordered_map<std::size_t, std::unordered_multimap<std::uint64_t, const Way*>> by_parent;
        const auto key = [](std::uint32_t crc, std::uint64_t length) { return (length << 32) ^ crc ^ (length >> 32); };
        for (std::size_t id = 1; id < branches.size() && found.fits.size() < 2; ++id) {
            const Branch& branch = branches[id];
            if (branch.level != lost || !outputs[id])
                continue;
            auto [table, first] = by_parent.try_emplace(branch.parent);
            if (first)
                for (const Way& way : (*ways)[branch.parent])
                    table->second.emplace(key(shifted(way.crc_difference, -static_cast<std::int64_t>(way.prefix)),
                                              length_key(way.length_difference)),
                                          &way);
            const auto [crc, produced] = *outputs[id];
            const std::uint32_t wanted = shifted(crc ^ target.crc, -static_cast<std::int64_t>(produced));
            const std::uint64_t length = length_key(static_cast<std::int64_t>(target.size) - static_cast<std::int64_t>(produced));
            const auto [from, to] = table->second.equal_range(key(wanted, length));
            for (auto it = from; it != to && found.fits.size() < 2; ++it) {
                const Way& way = *it->second;
                if (way.valid_from > branch.cr_at ||
                    shifted(way.crc_difference, -static_cast<std::int64_t>(way.prefix)) != wanted ||
                    length_key(way.length_difference) != length)
                    continue;
                std::vector<std::size_t> crs = positions(way.crs);
                crs.push_back(branch.cr_at);
                found.fits.push_back(std::move(crs));
                // Told by hashes of what was inflated: to be inflated whole.
                unconfirmed = way.merged || branch.end == Branch::End::merged;
            }
        }
    }
};

// The data with CRs before the LFs at `crs`, inflated whole: whether it
// comes to the target and ends at the data's end.
bool inflates_to(std::span<const unsigned char> data, const std::vector<std::size_t>& crs, const DeflateTarget& target)
{
    Inflater inflater;
    std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();
    bool out_of_budget = false;
    std::size_t next = 0;
    while (true) {
        const std::size_t to = next < crs.size() ? crs[next] : data.size();
        const Stop stop = inflater.feed(data, to, target, unlimited, out_of_budget);
        if (stop == Stop::failed)
            return false;
        if (stop == Stop::ended) {
            const std::uint64_t size = target.size_mod_2_32 ? inflater.produced() & 0xFFFFFFFFu : inflater.produced();
            return inflater.pos() == data.size() && !inflater.cr_pending() && next == crs.size() &&
                   size == target.size && inflater.crc() == target.crc;
        }
        if (stop == Stop::fed) {
            if (to == data.size())
                return false;
            inflater.put_cr_back();
            ++next;
        }
    }
}

}  // namespace

DeflatePlacement place_in_deflate(std::span<const unsigned char> data, std::size_t lost, const DeflateTarget& target,
                                  std::uint64_t& budget)
{
    Search search{.data = data,
                  .lost = lost,
                  .target = target,
                  .budget = budget,
                  .candidates = lost > 0 ? lf_positions(data) : std::vector<std::size_t>{},
                  .branches = {Branch{}},
                  .edges = {},
                  .placed = {},
                  .found = {},
                  .unconfirmed = false,
                  .window = {},
                  .paths = {},
                  .paths_tried = {}};
    Inflater root;
    search.run_branch(0, root);
    // A capped search still names the fits among the ways it tried.
    search.match();
    // A fit found by its CRC and length, once inflated whole.
    if (search.found.fits.size() == 1 && search.unconfirmed && !inflates_to(data, search.found.fits.front(), target))
        search.found.fits.clear();
    return search.found;
}

}  // namespace kelbrin::formats
