/*
 * Searches depth first for the places where lost CRs go back into a raw deflate stream.
 * place_in_deflate collects the LFs and starts one inflater at the beginning; Search::place walks
 * it along the data, copies it at a candidate, feeds the copy a CR and recurses with one CR fewer.
 * When none are left to place, the rest of the data is fed and the outcome compared with the
 * target. The branches draw on one budget, held by reference, and gather their fits in one shared
 * result.
 */
#include "formats/common/deflate_search.h"

#include "formats/common/cr_search.h"

#include <zlib.h>

#include <algorithm>
#include <array>

namespace kelbrin::formats {

namespace {

constexpr unsigned char CR = 0x0D;

// A raw inflate that checks its output against the target as it goes and
// charges the budget for what it does.
class Inflater {
public:
    Inflater()
    {
        // Negative window bits ask zlib for raw deflate with no header or trailer, so the size and
        // CRC-32 have to be kept here.
        ok_ = inflateInit2(&stream_, -15) == Z_OK;
        live_ = ok_;
    }
    // inflateCopy duplicates the zlib state, so both inflaters can go on separately from the same
    // point. A failed inflater's state is not copied, and the new one then has nothing to free.
    Inflater(const Inflater& other)
        : crc_(other.crc_), produced_(other.produced_), ended_(other.ended_), ok_(other.ok_)
    {
        live_ = ok_ && inflateCopy(&stream_, const_cast<z_stream*>(&other.stream_)) == Z_OK;
        ok_ = ok_ && live_;
    }
    Inflater& operator=(const Inflater&) = delete;
    ~Inflater()
    {
        // live_ decides here, not ok_: bad data clears ok_ while the zlib state still has to be
        // freed.
        if (live_)
            inflateEnd(&stream_);
    }
    bool ok() const { return ok_; }

    // Feeds `input`; fails past the size, on an error, on input after the
    // end, or when the budget runs out (then `out_of_budget`).
    void feed(std::span<const unsigned char> input, const DeflateTarget& target, std::uint64_t& budget,
              bool& out_of_budget)
    {
        if (!ok_ || input.empty())
            return;
        if (ended_) {
            ok_ = false;
            return;
        }
        if (budget < input.size()) {
            ok_ = false;
            out_of_budget = true;
            return;
        }
        // Input is paid for in full before inflating, even if inflate then stops early.
        budget -= input.size();
        stream_.next_in = const_cast<unsigned char*>(input.data());
        stream_.avail_in = static_cast<uInt>(input.size());
        std::array<unsigned char, 16384> out;
        while (ok_ && stream_.avail_in > 0) {
            stream_.next_out = out.data();
            stream_.avail_out = static_cast<uInt>(out.size());
            const int status = inflate(&stream_, Z_NO_FLUSH);
            const std::size_t got = out.size() - stream_.avail_out;
            produced_ += got;
            crc_ = static_cast<std::uint32_t>(crc32(crc_, out.data(), static_cast<uInt>(got)));
            if (!charge_output(got, budget)) {
                ok_ = false;
                out_of_budget = true;
                break;
            }
            // When only the low 32 bits of the size are known, passing the target size proves
            // nothing and the output may run on. Z_BUF_ERROR is no data error: it means that no
            // progress was possible.
            if ((!target.size_mod_2_32 && produced_ > target.size) ||
                (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR))
                ok_ = false;
            if (status == Z_STREAM_END) {
                ended_ = true;
                // Bytes left over after the end of the stream rule the placement out.
                ok_ = ok_ && stream_.avail_in == 0;
                break;
            }
            if (status == Z_BUF_ERROR && got == 0)
                break;
        }
    }

    bool matches(const DeflateTarget& target) const
    {
        const std::uint64_t size = target.size_mod_2_32 ? produced_ & 0xFFFFFFFFu : produced_;
        return ok_ && ended_ && size == target.size && crc_ == target.crc;
    }

private:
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
    std::uint64_t output_owed_ = 0;
    bool ended_ = false;
    bool ok_ = false;
    bool live_ = false;
};

struct Search {
    std::span<const unsigned char> data;
    std::vector<std::size_t> candidates;
    const DeflateTarget& target;
    std::uint64_t& budget;
    DeflatePlacement found;

    // Inflater `state` has taken data[0, pos); `lost` CRs still to place at or after pos.
    void place(Inflater& state, std::size_t pos, std::size_t lost, std::vector<std::size_t>& picked)
    {
        if (lost == 0) {
            state.feed(data.subspan(pos), target, budget, found.capped);
            if (state.matches(target))
                found.fits.push_back(picked);
            return;
        }
        std::size_t at = pos;
        // Starting at pos itself lets one LF take several CRs, and never going back keeps a
        // combination from coming up twice: candidates 3 and 9 with two CRs lost give 3,3 then 3,9
        // then 9,9.
        for (auto c = std::lower_bound(candidates.begin(), candidates.end(), pos); c != candidates.end(); ++c) {
            // The data as it is must inflate up to a CR's place: a branch
            // after a point the unbranched stream fails at cannot be right.
            state.feed(data.subspan(at, *c - at), target, budget, found.capped);
            at = *c;
            if (!state.ok())
                return;
            // A branch needs at least the rest of the data fed to it, so one that the budget
            // cannot cover is not started.
            if (budget < data.size() - at) {
                found.capped = true;
                return;
            }
            Inflater branch(state);
            branch.feed({&CR, 1}, target, budget, found.capped);
            picked.push_back(*c);
            place(branch, *c, lost - 1, picked);
            picked.pop_back();
            // A second fit already leaves the answer undecided, so the search unwinds through all
            // its levels.
            if (found.fits.size() > 1 || found.capped)
                return;
        }
    }
};

}  // namespace

DeflatePlacement place_in_deflate(std::span<const unsigned char> data, std::size_t lost, const DeflateTarget& target,
                                  std::uint64_t& budget)
{
    Search search{.data = data,
                  .candidates = lost > 0 ? lf_positions(data) : std::vector<std::size_t>{},
                  .target = target,
                  .budget = budget,
                  .found = {}};
    Inflater state;
    std::vector<std::size_t> picked;
    search.place(state, 0, lost, picked);
    return search.found;
}

}  // namespace kelbrin::formats
