#include "guided/music_crc.h"

#include "formats/mpeg/frame_header.h"
#include "formats/common/byte_order.h"
#include "formats/common/crc.h"
#include "guided/frame_chain.h"

#include <algorithm>
#include <cstring>

namespace kelbrin::guided {

namespace {

// Bytes of a Layer III frame's side information.
std::size_t side_info_length(const FrameHeader& header)
{
    if (header.version_x10 == 10)
        return header.mono ? 17 : 32;
    return header.mono ? 9 : 17;
}

// The fields of the LAME tag, from its first byte.
constexpr std::size_t lame_tag_length = 36;
constexpr std::size_t music_length_at = 28;
constexpr std::size_t music_crc_at = 32;
constexpr std::size_t tag_crc_at = 34;

}  // namespace

std::uint16_t crc16(std::span<const unsigned char> bytes, std::uint16_t crc)
{
    return static_cast<std::uint16_t>(formats::crc16_lame_engine().advance(crc, bytes));
}

std::uint16_t crc16_followed_by_zeros(std::uint16_t crc, std::uint64_t zero_bytes)
{
    return static_cast<std::uint16_t>(formats::crc16_lame_engine().advance_zeros(crc, zero_bytes));
}

std::optional<LameTag> parse_lame_tag(std::span<const unsigned char> frame)
{
    if (frame.size() < 4)
        return std::nullopt;
    const std::optional<FrameHeader> header = parse_frame_header(frame.data());
    if (!header || header->layer != 3 || header->free_format)
        return std::nullopt;
    const bool protected_by_crc = (frame[1] & 1) == 0;
    const std::size_t xing = 4 + (protected_by_crc ? 2 : 0) + side_info_length(*header);
    const std::size_t room = std::min(frame.size(), header->length);
    if (xing + 8 > room)
        return std::nullopt;
    if (std::memcmp(&frame[xing], "Xing", 4) != 0 && std::memcmp(&frame[xing], "Info", 4) != 0)
        return std::nullopt;
    // The Xing fields the flags say are there: frames, bytes, table of contents, quality.
    const std::uint32_t flags = formats::be32(&frame[xing + 4]);
    const std::size_t lame = xing + 8 + (flags & 1 ? 4 : 0) + (flags & 2 ? 4 : 0) + (flags & 4 ? 100 : 0) +
                             (flags & 8 ? 4 : 0);
    if (lame + lame_tag_length > room)
        return std::nullopt;
    LameTag tag{.frame_length = header->length,
                .music_length = formats::be32(&frame[lame + music_length_at]),
                .music_crc = static_cast<std::uint16_t>(formats::be16(&frame[lame + music_crc_at]))};
    // The tag's CRC covers the frame from its header to the tag's CRC.
    tag.tag_crc_matches = crc16(frame.first(lame + tag_crc_at)) == formats::be16(&frame[lame + tag_crc_at]);
    if (tag.music_length < tag.frame_length)
        return std::nullopt;
    return tag;
}

void MusicCrcCheck::add(std::span<const unsigned char> bytes)
{
    while (!bytes.empty()) {
        if (phase_ == Phase::tags || phase_ == Phase::frame) {
            take_head(bytes);
            continue;
        }
        if (phase_ == Phase::music) {
            const std::uint64_t end = at_ + bytes.size();
            const std::uint64_t from = std::max(at_, music_start_);
            const std::uint64_t to = std::min(end, music_end());
            if (from < to)
                crc_ = crc16(bytes.subspan(static_cast<std::size_t>(from - at_), static_cast<std::size_t>(to - from)),
                             crc_);
        }
        at_ += bytes.size();
        return;
    }
}

// Collects the bytes of the tag header or frame from head_start_ on; decides
// once it has them.
void MusicCrcCheck::take_head(std::span<const unsigned char>& bytes)
{
    if (at_ < head_start_) {
        const auto skipped = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), head_start_ - at_));
        at_ += skipped;
        bytes = bytes.subspan(skipped);
        return;
    }
    const std::size_t taken = std::min(bytes.size(), head_wanted_ - head_.size());
    head_.insert(head_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(taken));
    at_ += taken;
    bytes = bytes.subspan(taken);
    if (head_.size() == head_wanted_)
        decide_head();
}

void MusicCrcCheck::decide_head()
{
    if (phase_ == Phase::tags) {
        if (const std::size_t tag = id3v2_length(head_); tag > 0) {
            head_start_ += tag;  // the next tag or the first frame after it
            head_.clear();
            return;
        }
        const std::optional<FrameHeader> header = parse_frame_header(head_.data());
        if (!header || header->free_format || header->layer != 3) {
            phase_ = Phase::done;
            return;
        }
        phase_ = Phase::frame;
        head_wanted_ = std::max(head_.size(), header->length);
        if (head_.size() < head_wanted_)
            return;
    }
    // The whole first frame: the music starts after it.
    tag_ = parse_lame_tag(head_);
    phase_ = tag_ ? Phase::music : Phase::done;
    music_start_ = head_start_ + head_.size();
    head_.clear();
    head_.shrink_to_fit();
}

MusicCheck MusicCrcCheck::verdict() const
{
    if (!tag_ || at_ < music_end())
        return MusicCheck::absent;
    if (crc_ == tag_->music_crc)
        return MusicCheck::confirms;
    // A tag whose own CRC fails may hold anything: no proof that the audio differs.
    return tag_->tag_crc_matches ? MusicCheck::differs : MusicCheck::absent;
}

namespace {

// A search stops at its budget of combinations (see the header): past it
// a wrong combination could match by chance too often. For the same reason
// a tie (two combinations matching at the same cost) is not decided.

// The cost of a combination: the sum of what each frame chosen again costs
// (its alternative's rank, counted from 1, unless the frame says how
// likely each is). Fewest changes of the likeliest candidates first, as a
// ranking right most of the time makes likeliest.
struct Searchable {
    std::size_t frame = 0;
    std::vector<std::uint16_t> effects{};  // of each alternative on the music CRC; 0: tells nothing
    std::vector<std::size_t> costs{};      // of each alternative, from 1
};

class CostSearch {
public:
    CostSearch(const std::vector<Searchable>& frames, std::uint16_t syndrome, std::size_t most_tried)
        : frames_(frames), syndrome_(syndrome), most_tried_(most_tried), most_from_(frames.size() + 1, 0)
    {
        for (std::size_t f = frames.size(); f-- > 0;)
            most_from_[f] = most_from_[f + 1] + *std::max_element(frames[f].costs.begin(), frames[f].costs.end());
    }

    // The dearest combination there is.
    std::size_t most() const { return most_from_.front(); }

    // Tries every combination of the given cost. False once the budget is spent.
    bool run(std::size_t cost)
    {
        picked_.clear();
        matches_ = 0;
        return pick(cost, 0, 0);
    }
    std::size_t matches() const { return matches_; }
    const std::vector<Rechoice>& match() const { return match_; }

private:
    bool pick(std::size_t cost, std::size_t from, std::uint16_t effect)
    {
        if (cost == 0) {
            if (++tried_ > most_tried_)
                return false;
            if (effect == syndrome_) {
                ++matches_;
                match_ = picked_;
            }
            return true;
        }
        for (std::size_t f = from; f < frames_.size(); ++f) {
            // Frames left too few to spend the cost on: nothing more here.
            if (cost > most_from_[f])
                break;
            const Searchable& frame = frames_[f];
            for (std::size_t a = 0; a < frame.effects.size(); ++a) {
                if (frame.effects[a] == 0 || frame.costs[a] > cost)
                    continue;
                picked_.push_back({frame.frame, a});
                const bool within_budget =
                    pick(cost - frame.costs[a], f + 1, static_cast<std::uint16_t>(effect ^ frame.effects[a]));
                picked_.pop_back();
                if (!within_budget)
                    return false;
            }
        }
        return true;
    }

    const std::vector<Searchable>& frames_;
    std::uint16_t syndrome_;
    std::vector<Rechoice> picked_;
    std::vector<Rechoice> match_;
    std::size_t matches_ = 0;
    std::size_t most_tried_;
    std::size_t tried_ = 0;
    std::vector<std::size_t> most_from_;  // the dearest combination of frames_[f...]
};

}  // namespace

std::optional<std::vector<Rechoice>> search_rechoice(std::span<const GuessedFrame> frames, std::uint64_t music_start,
                                                     std::uint64_t music_end, std::uint16_t syndrome,
                                                     SearchBudget budget)
{
    // Each alternative changes the music CRC by the CRC of its difference
    // from the candidate written, carried to the end of the music: the CRC
    // is linear and every candidate is as long as its frame.
    std::vector<Searchable> searchable;
    for (std::size_t f = 0; f < frames.size(); ++f) {
        const GuessedFrame& frame = frames[f];
        const std::uint64_t end = frame.output_offset + frame.chosen.size();
        if (frame.output_offset < music_start || end > music_end || frame.alternatives.empty())
            continue;
        Searchable entry{.frame = f};
        std::vector<unsigned char> difference(frame.chosen.size());
        for (std::size_t a = 0; a < frame.alternatives.size() && a < max_alternatives_kept; ++a) {
            const std::vector<unsigned char>& alternative = frame.alternatives[a];
            entry.costs.push_back(a < frame.costs.size() ? std::max<std::size_t>(frame.costs[a], 1) : a + 1);
            if (alternative.size() != frame.chosen.size()) {
                entry.effects.push_back(0);
                continue;
            }
            std::transform(alternative.begin(), alternative.end(), frame.chosen.begin(), difference.begin(),
                           [](unsigned char x, unsigned char y) { return static_cast<unsigned char>(x ^ y); });
            entry.effects.push_back(crc16_followed_by_zeros(crc16(difference), music_end - end));
        }
        searchable.push_back(std::move(entry));
    }
    if (syndrome == 0 || searchable.empty())
        return std::nullopt;

    CostSearch search(searchable, syndrome, budget.combinations);
    for (std::size_t cost = 1; cost <= std::min(search.most(), budget.cost); ++cost) {
        if (!search.run(cost))
            return std::nullopt;
        if (search.matches() == 1)
            return search.match();
        if (search.matches() > 1)
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace kelbrin::guided
