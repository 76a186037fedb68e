// The guided repair on any bytes, taken as the plain repair's output: no
// crash, no read outside the buffer; the CRs it plans go before LFs (a few
// at most before one); where no frame comes up short it plans no CR inside
// a frame (only in the tags between or after them).
// And the same bytes as the input of the
// stretch by stretch copy: it writes what the plan of the whole stream
// gives, or for a file of the format layer what its format restores. Into a
// file, where the music CRC's search may choose guessed frames again, it
// writes as many CRs as the plan of the whole stream, and the music CRC
// then matches. The copy drops each planned position once written.
#include "guided/frame_chain.h"
#include "guided/guided_copy.h"
#include "guided/guided_repair.h"
#include "guided/music_crc.h"
#include "formats/common/cr_search.h"
#include "formats/restore.h"
#include "repair/drop_pairs.h"
#include "repair/line_bytes.h"
#include "tests/memory_streams.h"

#include "fuzz/pieces.h"

#include <algorithm>
#include <span>
#include <vector>

using kelbrin::fuzzing::require;
using kelbrin::testing_support::MemorySink;
using kelbrin::testing_support::MemorySource;
using kelbrin::testing_support::RewritableMemorySink;
using Bytes = std::vector<unsigned char>;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const Bytes input(data, data + size);
    Bytes bytes = input;
    bytes.resize(kelbrin::drop_pairs(bytes.data(), bytes.size()));

    const kelbrin::guided::GuidedPlan plan =
        kelbrin::guided::plan_guided_repair(bytes, static_cast<std::int64_t>(input.size()));
    const auto& spots = plan.restore_before;
    require(std::is_sorted(spots.begin(), spots.end()));
    // One LF takes at most as many CRs as a frame may have lost.
    for (auto run = spots.begin(); run != spots.end();) {
        const auto next = std::find_if(run, spots.end(), [&](std::size_t at) { return at != *run; });
        require(static_cast<std::size_t>(next - run) <= kelbrin::guided::max_lost_per_frame);
        run = next;
    }
    for (const std::size_t at : spots)
        require(at < bytes.size() && bytes[at] == kelbrin::LF);
    require(spots.size() == plan.spots_decided + plan.spots_guessed + plan.spots_not_judged);

    const kelbrin::guided::FrameChain chain = kelbrin::guided::walk_chain(bytes);
    const bool any_short = chain.tag_short_by > 0 ||
                           std::any_of(chain.frames.begin(), chain.frames.end(),
                                       [](const kelbrin::guided::ChainFrame& frame) { return frame.short_by > 0; });
    if (!any_short) {
        // Only tags may have lost bytes then: between the frames (a song's
        // tag in a stream of songs) or after the last one.
        const std::size_t audio_end =
            chain.frames.empty() ? 0 : chain.frames.back().offset + chain.frames.back().held();
        const auto in_a_tag_between = [&](std::size_t at) {
            const auto after = std::find_if(chain.frames.begin(), chain.frames.end(),
                                            [&](const kelbrin::guided::ChainFrame& frame) { return frame.offset > at; });
            if (after == chain.frames.begin())
                return false;
            const auto& frame = *(after - 1);
            const std::size_t gap = frame.offset + frame.held();
            const std::span<const unsigned char> view(bytes);
            return gap <= at && gap + 10 <= bytes.size() && kelbrin::id3v2_length(view.subspan(gap, 10)) > 0;
        };
        require(std::all_of(spots.begin(), spots.end(),
                            [&](std::size_t at) { return at >= audio_end || in_a_tag_between(at); }));
        require(spots.empty() == (plan.frames_made_whole == 0));
        require(plan.frames_not_judged == 0);
    }

    const Bytes output = kelbrin::guided::apply_plan(bytes, plan);
    require(output.size() == bytes.size() + spots.size());
    if (spots.empty())
        require(output == bytes);

    MemorySource source(input);
    MemorySink sink;
    kelbrin::guided::GuidedPlan streamed;
    const std::size_t chunk = 1 + size % 4099;
    // The input's size, as the plan of it whole is told it: the covers'
    // placements are allowed the same work.
    const kelbrin::RepairOptions options{.chunk_size = chunk, .expected_size = static_cast<std::int64_t>(input.size())};
    const kelbrin::RepairResult result =
        kelbrin::guided_copy(source, sink, options, streamed, 1 + size % 20011);
    require(result.failure == kelbrin::RepairFailure::none);
    require(result.drunk_spots == input.size() - bytes.size());
    require(result.bytes_read == input.size());
    // A file of the format layer is restored by its format, not planned as MPEG audio.
    if (const auto kind = kelbrin::formats::recognise(bytes); kind != kelbrin::formats::Kind::none) {
        const kelbrin::formats::FormatResult format = kelbrin::formats::restore(kind, bytes);
        require(streamed.format.verdict == format.verdict);
        require(sink.bytes == (format.made_whole() ? kelbrin::formats::with_crs(bytes, format.restore_before) : bytes));
        return 0;
    }
    require(!streamed.format.recognised());
    require(sink.bytes == output);
    require(streamed.restore_before.empty());
    require(streamed.crs_put_back == plan.restore_before.size());
    require(streamed.spots_decided == plan.spots_decided && streamed.spots_guessed == plan.spots_guessed);
    require(streamed.spots_not_judged == plan.spots_not_judged);

    using kelbrin::guided::MusicCheck;
    MemorySource again(input);
    RewritableMemorySink file;
    kelbrin::guided::GuidedPlan filed;
    require(kelbrin::guided_copy(again, file, options, filed, 1 + size % 20011).failure ==
            kelbrin::RepairFailure::none);
    require(filed.restore_before.empty());
    require(filed.crs_put_back == plan.restore_before.size());
    require(file.bytes.size() == output.size());
    const auto chosen_again = [](MusicCheck music) {
        return music == MusicCheck::confirms_after_search || music == MusicCheck::matches_after_wide_search;
    };
    require(!chosen_again(streamed.music));
    if (chosen_again(filed.music)) {
        require(streamed.music == MusicCheck::differs);
        kelbrin::guided::MusicCrcCheck check;
        check.add(file.bytes);
        require(check.verdict() == MusicCheck::confirms);
    } else {
        require(filed.music == streamed.music && file.bytes == sink.bytes);
    }
    (void)kelbrin::guided::parse_lame_tag(input);
    return 0;
}
