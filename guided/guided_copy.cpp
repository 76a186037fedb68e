#include "guided_copy.h"

#include "repair/block_sink.h"
#include "repair/line_bytes.h"
#include "formats/restore.h"

#include <algorithm>
#include <vector>

namespace kelbrin {

namespace {

// The rest of a file the format layer recognised: read whole (up to the
// layer's limit), restored by its format, written with the CRs back where
// that made it whole, else as the plain repair has it. `held` holds the
// plain-repaired bytes read so far.
RepairResult format_copy(formats::Kind kind, ByteSource& input, ByteSink& output, const RepairOptions& options,
                         StreamFilter& filter, std::vector<unsigned char>& held, bool at_end, RepairResult result,
                         guided::GuidedPlan& plan)
{
    BlockSink blocks(output);
    const auto read_more = [&]() -> int {  // appends to held; at_end at the end
        const ReadResult got = input.read(filter.read_area(), filter.capacity());
        if (got.error != 0)
            return got.error;
        std::span<const unsigned char> repaired;
        if (got.size == 0) {
            at_end = true;
            repaired = filter.finish();
        } else {
            result.bytes_read += got.size;
            repaired = filter.repair(got.size);
            if (options.on_progress)
                options.on_progress(result.bytes_read);
        }
        held.insert(held.end(), repaired.begin(), repaired.end());
        return 0;
    };
    if (options.expected_size > 0 && static_cast<std::uint64_t>(options.expected_size) <= formats::max_held_bytes)
        held.reserve(static_cast<std::size_t>(options.expected_size) + filter.capacity());  // no copying as it grows
    while (!at_end && held.size() <= formats::max_held_bytes)
        if (const int error = read_more())
            return failed(result, RepairFailure::read, error);

    if (!at_end) {
        // Too large to hold: the plain repair, streamed.
        plan.format = formats::too_large(kind);
        while (true) {
            if (const int error = blocks.write_all(held.data(), held.size()))
                return failed(result, RepairFailure::write, error);
            held.clear();
            if (at_end)
                break;
            if (const int error = read_more())
                return failed(result, RepairFailure::read, error);
        }
    } else {
        plan.format = formats::restore(kind, held);
        const std::vector<std::size_t> none;
        const auto& restore = plan.format.made_whole() ? plan.format.restore_before : none;
        std::size_t written = 0;
        for (const std::size_t lf : restore) {
            if (const int error = blocks.write_all(held.data() + written, lf - written))
                return failed(result, RepairFailure::write, error);
            if (const int error = blocks.write_all(&CR, 1))
                return failed(result, RepairFailure::write, error);
            written = lf;
        }
        if (const int error = blocks.write_all(held.data() + written, held.size() - written))
            return failed(result, RepairFailure::write, error);
    }
    if (const int error = blocks.flush())
        return failed(result, RepairFailure::write, error);
    result.drunk_spots = filter.drunk_spots();
    return result;
}

// Checks the output against the encoder's music CRC. Where it differs and
// the output can be written over, the guessed frames are chosen again where
// the search finds the one combination of their other candidates that
// matches: those frames are written again and the plan says so. 0, or the
// failure of a write.
int settle_music_crc(const guided::MusicCrcCheck& music, ByteSink& output, guided::GuidedPlan& plan)
{
    plan.music = music.verdict();
    if (plan.music != guided::MusicCheck::differs || !output.can_rewrite())
        return 0;
    const auto rechoice =
        guided::search_rechoice(plan.guessed_frames, music.music_start(), music.music_end(), music.syndrome());
    if (!rechoice)
        return 0;
    for (const guided::Rechoice& change : *rechoice) {
        guided::GuessedFrame& frame = plan.guessed_frames[change.frame];
        const std::vector<unsigned char>& bytes = frame.alternatives[change.alternative];
        if (const int error = output.rewrite(frame.output_offset, bytes.data(), bytes.size()))
            return error;
        const std::vector<std::size_t>& spots = frame.alternative_spots[change.alternative];
        std::copy(spots.begin(), spots.end(), plan.restore_before.begin() + static_cast<std::ptrdiff_t>(frame.first_spot));
        std::swap(frame.chosen, frame.alternatives[change.alternative]);
    }
    plan.music = guided::MusicCheck::confirms_after_search;
    plan.frames_chosen_again = rechoice->size();
    return 0;
}

}  // namespace

RepairResult guided_copy(ByteSource& input, ByteSink& output, const RepairOptions& options,
                         guided::GuidedPlan& plan, std::size_t stretch, StreamAnalyzer* evidence)
{
    RepairResult result;
    StreamFilter filter(options.chunk_size);
    BlockSink blocks(output);  // whole blocks, not a write per restored CR
    guided::StreamPlanner planner;
    std::vector<unsigned char> held;  // the plain-repaired stream from `base` on
    // A stretch, what is kept for the next, and a read past it: no copying
    // as it grows (a tag at the start may still ask for more).
    held.reserve(stretch + 2 * guided::walk_lookahead + filter.capacity());
    std::size_t base = 0;
    std::size_t written = 0;  // stream position written up to
    std::size_t restored = 0;  // of the planned CRs, those written
    bool at_end = false;
    bool first = true;
    guided::MusicCrcCheck music;  // the output as written, against the encoder's CRC of the audio
    const auto emit = [&](const unsigned char* data, std::size_t size) {
        music.add({data, size});
        return blocks.write_all(data, size);
    };

    while (!at_end) {
        // At least one read each time round, so that a stretch too small
        // to plan anything in grows until it does.
        // The first stretch holds at least what the format layer needs to recognise a file.
        std::size_t wanted = first ? std::max(stretch, formats::head_needed) : stretch;
        do {
            const ReadResult got = input.read(filter.read_area(), filter.capacity());
            if (got.error != 0)
                return failed(result, RepairFailure::read, got.error);
            std::span<const unsigned char> repaired;
            if (got.size == 0) {
                at_end = true;
                repaired = filter.finish();
            } else {
                result.bytes_read += got.size;
                if (evidence)  // the original bytes first: the filter works in place
                    evidence->add_original(filter.read_area(), got.size);
                repaired = filter.repair(got.size);
                if (options.on_progress)
                    options.on_progress(result.bytes_read);
            }
            if (evidence)
                evidence->add_repaired(repaired.data(), repaired.size());
            held.insert(held.end(), repaired.begin(), repaired.end());
            if (first && held.size() >= 10)
                wanted = std::max(guided::StreamPlanner::first_stretch_wanted(held, stretch), formats::head_needed);
        } while (!at_end && held.size() < wanted);
        if (first) {
            if (const formats::Kind kind = formats::recognise(held); kind != formats::Kind::none)
                return format_copy(kind, input, output, options, filter, held, at_end, result, plan);
        }
        first = false;

        const std::size_t stable = planner.plan_stretch(held, base, at_end);
        const auto& restore = planner.plan().restore_before;
        for (; restored < restore.size() && restore[restored] < stable; ++restored) {
            const std::size_t lf = restore[restored];
            if (const int error = emit(held.data() + (written - base), lf - written))
                return failed(result, RepairFailure::write, error);
            if (const int error = emit(&CR, 1))
                return failed(result, RepairFailure::write, error);
            written = lf;
        }
        if (const int error = emit(held.data() + (written - base), stable - written))
            return failed(result, RepairFailure::write, error);
        written = stable;

        const std::size_t keep = std::min(planner.keep_from(), written);
        held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(keep - base));
        base = keep;
    }
    if (const int error = blocks.flush())
        return failed(result, RepairFailure::write, error);
    result.drunk_spots = filter.drunk_spots();
    plan = planner.plan();
    if (const int error = settle_music_crc(music, output, plan))
        return failed(result, RepairFailure::write, error);
    return result;
}

namespace {

std::string count_of(std::uint64_t count, const std::string& one)
{
    return std::to_string(count) + " " + one + (count == 1 ? "" : "s");
}

}  // namespace

std::string format_outcome_line(const formats::FormatResult& result)
{
    using formats::Verdict;
    const std::string format = result.format ? result.format : "";
    const std::string units = std::string(result.unit_name) + "s";
    const std::string plain = "; the output is the plain repair's.";
    switch (result.verdict) {
    case Verdict::whole:
        return "Guided repair: " + format + ": no " + result.unit_name + " comes up short" + plain;
    case Verdict::restored:
        return "Guided repair: " + format + ": " + count_of(result.short_units, result.unit_name) + " made whole; " +
               count_of(result.restore_before.size(), "CR") + " put back, each placed by the checksum of its " +
               result.unit_name + (result.confirmation.empty() ? "" : "; " + result.confirmation) + ".";
    case Verdict::not_restored: {
        std::string line = "Guided repair: " + format + ": " +
                           std::to_string(result.short_units - result.units_restored) + " of " +
                           std::to_string(result.short_units) + " short " + units + " not restored";
        for (const formats::UnitDamage& damage : result.damaged)
            if (!damage.restored) {
                line += " (the first: " + damage.unit + " at byte " + std::to_string(damage.offset) + ", " +
                        count_of(damage.short_by, "byte") + " short: " + damage.why + ")";
                break;
            }
        return line + plain;
    }
    case Verdict::too_large:
    case Verdict::not_built_in:
        return "Guided repair: " + format + ": " + result.note + plain;
    case Verdict::not_recognised:
        break;
    }
    return "";
}

}  // namespace kelbrin
