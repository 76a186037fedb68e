#pragma once
// The guided repair: where a file cooked carefully (or one that lost its
// CRs) comes out of the plain repair with MPEG audio frames too short, the
// frame lengths say which frames lost CRs and the bitstream says, where it
// can, before which of their LFs each one goes back.

#include "formats/common/format_result.h"
#include "guided/frame_chain.h"
#include "guided/id3v2_frames.h"
#include "guided/layer3_choice.h"
#include "guided/music_crc.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace kelbrin::guided {

// Guessed frames and tag parts whose start the plan keeps, for the report.
inline constexpr std::size_t guessed_offsets_kept = 3;

struct GuidedPlan {
    bool mpeg = false;                        // MPEG audio frames were found
    // Positions, in the plain-repaired bytes, of the LFs that get a CR back:
    // all of them from plan_guided_repair; while guided_copy streams, those
    // not written yet (the plan's memory does not grow with the file).
    std::vector<std::size_t> restore_before;
    std::uint64_t crs_put_back = 0;           // CRs planned in all, written or not
    std::uint64_t frames_made_whole = 0;      // frames (and a tag) that came up short
    std::uint64_t spots_decided = 0;          // CRs placed by the frame's structure: one choice left
    std::uint64_t spots_guessed = 0;          // CRs placed where more than one choice remained
    // Frames that came up short with more ways to place their CRs than
    // the work allowed for the stream could judge: their CRs go before the
    // first LFs, unjudged.
    std::uint64_t frames_not_judged = 0;
    std::uint64_t spots_not_judged = 0;
    std::uint64_t frames_guessed = 0;         // frames (and parts of a tag) with a guessed CR
    std::vector<std::uint64_t> guessed_at;    // where the first few of them start in the output
    std::uint64_t tag_spots_guessed = 0;      // guessed CRs in the tag at the start: outside the music
    std::vector<GuessedFrame> guessed_frames; // the first few guessed frames, with their other candidates
    MusicCheck music = MusicCheck::absent;    // what the encoder's music CRC says of the output
    std::uint64_t frames_chosen_again = 0;    // guessed frames the music CRC's search chose again
    std::uint64_t spots_not_restored = 0;     // CRs known lost that were not put back (a tag too large or unreadable)
    formats::FormatResult format;             // a file of the format layer (PNG, Ogg): what it did instead
    std::uint64_t own_crlf_pairs = 0;         // of the file's CR LF pairs, those the format's walk starts after (a PE's DOS stub)
};

// Plans the guided repair of a stream a stretch at a time, so that a long
// stream needs only its last stretch in memory. The caller hands in the
// plain-repaired bytes from some position on; the plan is final up to the
// position plan_stretch() returns, and the next stretch must start at or
// before keep_from().
class StreamPlanner {
public:
    // stream_size: the bytes of the whole stream, or -1 where not known
    // (what the covers' placements may spend grows with it).
    explicit StreamPlanner(std::int64_t stream_size = -1);

    // Bytes the first stretch should hold, given at least its first 10: a
    // tag at the start whole, and room for the frames after it.
    static std::size_t first_stretch_wanted(std::span<const unsigned char> start, std::size_t stretch);

    // Plans what `bytes`, the plain-repaired stream from `base` on, lets it
    // plan. at_end: the stream ends where `bytes` does. Returns the
    // position before which the plan is final (the end, at the end).
    std::size_t plan_stretch(std::span<const unsigned char> bytes, std::size_t base, bool at_end);
    std::size_t keep_from() const { return keep_from_; }

    // restore_before holds positions in the whole stream, in order.
    const GuidedPlan& plan() const { return plan_; }
    // Drops the first `count` positions of restore_before: written out.
    void forget_written(std::size_t count);

private:
    FrameView view(std::size_t i) const;
    bool adjoins(std::size_t i) const;
    std::pair<std::vector<FrameView>, std::size_t> neighbourhood(std::size_t i) const;
    void learn_from(std::size_t i);
    void mend_frame(std::size_t i);
    bool judge_with_next_frame(std::size_t i, std::vector<FrameView>& views, std::size_t index,
                               std::uint64_t cost_of_one, const std::vector<std::vector<unsigned char>>& candidates,
                               std::vector<std::size_t>& tied, std::vector<double>& distances);
    CandidateFit judge_layer2(std::span<const unsigned char> frame, const FrameHeader& header, double& unlikeliness) const;
    void mend_tag(const FrameChain& tag);
    // ID3v2 tags in [from, to), between the frame that ends at `from` and
    // the one at `to` (a song's tag in a stream of songs).
    void mend_tags_between(std::size_t from, std::size_t to);
    // Where the planned frames end, when an ID3v2 tag follows them that the
    // next frame may still show short: nothing past it is final yet.
    std::optional<std::size_t> tag_waiting(std::size_t end) const;
    void record_undecided(const std::vector<std::size_t>& choice, std::size_t base);
    // Whether the checks that cost `cost` bytes judged may run for the frame
    // at `position`: spends the credit if so.
    bool afford(std::size_t position, std::uint64_t cost);
    void record(const std::vector<std::size_t>& choice, std::size_t base, bool decided, std::size_t unit_start,
                bool in_tag = false);
    // A tag's CRs: its guesses are counted apart, the encoder's music CRC
    // covering only the frames.
    void record_tag(const std::vector<std::size_t>& choice, std::size_t base, bool decided, std::size_t unit_start)
    {
        record(choice, base, decided, unit_start, true);
    }
    void keep_alternatives(const ChainFrame& frame, std::vector<std::vector<unsigned char>>& candidates,
                           const std::vector<std::size_t>& ranked, const std::vector<std::size_t>& costs);
    // `last_frame_end`: where an APEv2 tag with no header of its own would
    // start (the walk does not see it, and goes on past it).
    void mend_end_tags(std::size_t at, std::size_t last_frame_end);
    void mend_end_tag(const TagDamage& damage);
    bool measure_large_tag(std::span<const unsigned char> bytes, std::size_t base, bool at_end);
    std::span<const unsigned char> local(std::size_t from, std::size_t length) const
    {
        return bytes_.subspan(from - base_, length);
    }

    GuidedPlan plan_;
    std::span<const unsigned char> bytes_;
    std::size_t base_ = 0;
    bool started_ = false;
    WalkPoint point_;                   // where the walk goes on (stream position)
    std::vector<ChainFrame> frames_;    // walked frames still of use (stream positions)
    std::size_t decided_ = 0;           // frames_[0, decided_) are planned
    std::map<std::size_t, std::vector<unsigned char>> mended_;  // by frame position
    EndingTally tally_;
    GranuleMemo granule_memo_;  // the granule checks of the last candidates judged
    std::uint64_t picture_work_left_;  // bytes the JPEG covers' placements may still decode
    EndingHabits habits_;
    int layer2_faults_seen_ = 0;  // the layer2::Faults the file's intact Layer II frames show
    std::uint64_t layer2_frames_checked_ = 0;
    std::uint64_t frames_planned_ = 0;
    std::uint64_t judged_ = 0;  // bytes the candidates' checks judged so far
    bool warmed_up_ = false;
    bool end_tags_mended_ = false;
    std::size_t large_tag_ = 0;       // a tag too large to mend, until its loss is measured: its declared length
    std::size_t point_at_start_ = 0;  // where the audio after a tag at the start would begin
    std::size_t warm_up_end_ = 0;     // frames before it were learnt from first
    std::size_t keep_from_ = 0;
    // Where the last frame planned ends, or, before the first frame, where
    // the tags after a tag at the start begin: the tags from there to the
    // next frame are mended once that frame is planned.
    std::optional<std::size_t> planned_end_;
};

// Plans the CRs to put back into `repaired`, the output of the plain repair
// of a whole stream (of `stream_size` bytes as read: by default, its own).
// Plans nothing where no frame comes up short.
GuidedPlan plan_guided_repair(std::span<const unsigned char> repaired, std::int64_t stream_size = -1);

// The bytes with the planned CRs put back.
std::vector<unsigned char> apply_plan(std::span<const unsigned char> repaired, const GuidedPlan& plan);

}  // namespace kelbrin::guided
