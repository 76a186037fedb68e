#include "guided/guided_copy.h"

#include "repair/block_sink.h"
#include "repair/line_bytes.h"
#include "formats/restore.h"

#include <algorithm>
#include <new>
#include <vector>

namespace kelbrin {

namespace {

// The bytes held of the stream. A block of 2 MiB or more starts on a
// 2 MiB boundary, so that a file held whole (the format layer's) can be
// backed by large pages from its first byte (see advise_held_memory).
template <typename T>
struct HeldAllocator {
    using value_type = T;
    static constexpr std::size_t large_page = std::size_t{2} << 20;

    HeldAllocator() = default;
    template <typename U>
    HeldAllocator(const HeldAllocator<U>&) noexcept
    {
    }
    T* allocate(std::size_t count)
    {
        const std::size_t bytes = count * sizeof(T);
        return static_cast<T*>(bytes >= large_page ? ::operator new(bytes, std::align_val_t{large_page})
                                                   : ::operator new(bytes));
    }
    void deallocate(T* block, std::size_t count) noexcept
    {
        if (count * sizeof(T) >= large_page)
            ::operator delete(block, std::align_val_t{large_page});
        else
            ::operator delete(block);
    }
    bool operator==(const HeldAllocator&) const = default;
};
using HeldBytes = std::vector<unsigned char, HeldAllocator<unsigned char>>;

// The input read through the plain repair, a block at a time.
struct RepairedReading {
    ByteSource& input;
    StreamFilter& filter;
    const RepairOptions& options;
    RepairResult& result;  // the bytes read so far
    bool at_end = false;
    std::vector<unsigned char> head;  // the original's first bytes, up to formats::own_crlf_head

    // Appends the next read's repaired bytes to `held` (at the end, what
    // the filter still holds back), and tells `evidence`, if any, of the
    // original and the repaired bytes. 0, or the read's error.
    int read_into(HeldBytes& held, StreamAnalyzer* evidence)
    {
        const ReadResult got = input.read(filter.read_area(), filter.capacity());
        if (got.error != 0)
            return got.error;
        std::span<const unsigned char> repaired;
        if (got.size == 0) {
            at_end = true;
            repaired = filter.finish();
        } else {
            result.bytes_read += got.size;
            const std::size_t wanted = std::min(formats::own_crlf_head - head.size(), got.size);
            head.insert(head.end(), filter.read_area(), filter.read_area() + wanted);
            if (evidence)  // the original bytes first: the filter works in place
                evidence->add_original(filter.read_area(), got.size);
            repaired = filter.repair(got.size);
            if (options.on_progress)
                options.on_progress(result.bytes_read);
        }
        if (evidence)
            evidence->add_repaired(repaired.data(), repaired.size());
        held.insert(held.end(), repaired.begin(), repaired.end());
        return 0;
    }
};

// Too large to hold: the plain repair, streamed.
RepairResult stream_plain_repair(RepairedReading& reading, BlockSink& blocks, HeldBytes& held,
                                 StreamAnalyzer* evidence)
{
    while (true) {
        if (const int error = blocks.write_all(held.data(), held.size()))
            return failed(reading.result, RepairFailure::write, error);
        held.clear();
        if (reading.at_end)
            return reading.result;
        if (const int error = reading.read_into(held, evidence))
            return failed(reading.result, RepairFailure::read, error);
    }
}

// All the held bytes, with a CR put back before each LF the format's
// restoration placed where that made the file whole. 0, or the write's error.
int write_restored(BlockSink& blocks, const HeldBytes& held, const formats::FormatResult& format)
{
    const std::vector<std::size_t> none;
    const auto& restore = format.made_whole() ? format.restore_before : none;
    std::size_t written = 0;
    for (const std::size_t lf : restore) {
        if (const int error = blocks.write_all(held.data() + written, lf - written))
            return error;
        if (const int error = blocks.write_all(&CR, 1))
            return error;
        written = lf;
    }
    return blocks.write_all(held.data() + written, held.size() - written);
}

// The rest of a file the format layer recognised: read whole (up to the
// layer's limit), restored by its format, written with the CRs back where
// that made it whole, else as the plain repair has it. `held` holds the
// plain-repaired bytes read so far. `evidence`, if any, is told of every
// byte read: where the format cannot make the file whole, the caller judges
// the plain repair by it.
RepairResult format_copy(formats::Kind kind, RepairedReading& reading, ByteSink& output,
                         HeldBytes& held, guided::GuidedPlan& plan, StreamAnalyzer* evidence)
{
    BlockSink blocks(output);
    const RepairOptions& options = reading.options;
    if (options.expected_size > 0 && static_cast<std::uint64_t>(options.expected_size) <= formats::max_held_bytes) {
        // No copying as it grows; whole large pages, every one of them
        // inside what is advised.
        const std::size_t wanted = static_cast<std::size_t>(options.expected_size) + reading.filter.capacity();
        const std::size_t page = HeldAllocator<unsigned char>::large_page;
        held.reserve(wanted >= page ? (wanted + page - 1) / page * page : wanted);
        if (options.advise_held_memory)
            options.advise_held_memory(held.data(), held.capacity());
    }
    while (!reading.at_end && held.size() <= formats::max_held_bytes)
        if (const int error = reading.read_into(held, evidence))
            return failed(reading.result, RepairFailure::read, error);

    if (!reading.at_end) {
        plan.format = formats::too_large(kind);
        if (const RepairResult streamed = stream_plain_repair(reading, blocks, held, evidence);
            streamed.failure != RepairFailure::none)
            return streamed;
    } else {
        plan.format = formats::restore(kind, held);
        plan.own_crlf_pairs = formats::own_crlf_pairs(kind, reading.head);
        if (const int error = write_restored(blocks, held, plan.format))
            return failed(reading.result, RepairFailure::write, error);
    }
    if (const int error = blocks.flush())
        return failed(reading.result, RepairFailure::write, error);
    reading.result.drunk_spots = reading.filter.drunk_spots();
    return reading.result;
}

// The first stretch holds at least what the format layer needs to recognise
// a file, and as much as the planner asks for once it has seen the start (a
// tag at the start may ask for more). 0, or the read's error.
int read_first_stretch(RepairedReading& reading, HeldBytes& held, std::size_t stretch,
                       StreamAnalyzer* evidence)
{
    std::size_t wanted = std::max(stretch, formats::head_needed);
    do {
        if (const int error = reading.read_into(held, evidence))
            return error;
        if (held.size() >= 10)
            wanted = std::max(guided::StreamPlanner::first_stretch_wanted(held, stretch), formats::head_needed);
    } while (!reading.at_end && held.size() < wanted);
    return 0;
}

// At least one read each time, so that a stretch too small to plan anything
// in grows until it does. 0, or the read's error.
int read_stretch(RepairedReading& reading, HeldBytes& held, std::size_t stretch,
                 StreamAnalyzer* evidence)
{
    do {
        if (const int error = reading.read_into(held, evidence))
            return error;
    } while (!reading.at_end && held.size() < stretch);
    return 0;
}

// Writes the guided repair's output a stretch at a time: the plain-repaired
// bytes with the planned CRs put back, and checks them as they go out
// against the encoder's CRC of the audio.
class RestoringWriter {
public:
    explicit RestoringWriter(ByteSink& output) : blocks_(output) {}

    // The held bytes (from stream position `base` on) up to position
    // `stable`, a CR before each planned LF before it. Sets `used` to the
    // planned LFs written. 0, or the write's error.
    int write_up_to(const HeldBytes& held, std::size_t base, std::size_t stable,
                    const std::vector<std::size_t>& restore, std::size_t& used)
    {
        for (used = 0; used < restore.size() && restore[used] < stable; ++used) {
            const std::size_t lf = restore[used];
            if (const int error = emit(held.data() + (written_ - base), lf - written_))
                return error;
            if (const int error = emit(&CR, 1))
                return error;
            written_ = lf;
        }
        if (const int error = emit(held.data() + (written_ - base), stable - written_))
            return error;
        written_ = stable;
        return 0;
    }

    int flush() { return blocks_.flush(); }
    std::size_t written() const { return written_; }  // the stream position written up to
    const guided::MusicCrcCheck& music() const { return music_; }

private:
    int emit(const unsigned char* data, std::size_t size)
    {
        music_.add({data, size});
        return blocks_.write_all(data, size);
    }

    BlockSink blocks_;            // whole blocks, not a write per restored CR
    guided::MusicCrcCheck music_;  // the output as written
    std::size_t written_ = 0;
};

// Checks the output against the encoder's music CRC. Where it differs and
// the output can be written over, the guessed frames are chosen again where
// the search finds the one combination of their other candidates that
// matches: those frames are written again and the plan says so, and
// whether the search was narrow enough for the match to prove them. 0, or
// the failure of a write.
int settle_music_crc(const guided::MusicCrcCheck& music, ByteSink& output, guided::GuidedPlan& plan)
{
    plan.music = music.verdict();
    if (plan.music != guided::MusicCheck::differs || !output.can_rewrite())
        return 0;
    const auto search = [&](guided::SearchBudget budget) {
        return guided::search_rechoice(plan.guessed_frames, music.music_start(), music.music_end(), music.syndrome(),
                                       budget);
    };
    auto rechoice = search(guided::proving_search);
    const bool proven = rechoice.has_value();
    if (!rechoice)
        rechoice = search(guided::ranking_search);
    if (!rechoice)
        return 0;
    for (const guided::Rechoice& change : *rechoice) {
        guided::GuessedFrame& frame = plan.guessed_frames[change.frame];
        const std::vector<unsigned char>& bytes = frame.alternatives[change.alternative];
        if (const int error = output.rewrite(frame.output_offset, bytes.data(), bytes.size()))
            return error;
        std::swap(frame.chosen, frame.alternatives[change.alternative]);
    }
    plan.music = proven ? guided::MusicCheck::confirms_after_search : guided::MusicCheck::matches_after_wide_search;
    plan.frames_chosen_again = rechoice->size();
    return 0;
}

}  // namespace

RepairResult guided_copy(ByteSource& input, ByteSink& output, const RepairOptions& options,
                         guided::GuidedPlan& plan, std::size_t stretch, StreamAnalyzer* evidence)
{
    RepairResult result;
    StreamFilter filter(options.chunk_size);
    RepairedReading reading{input, filter, options, result, false, {}};
    HeldBytes held;  // the plain-repaired stream from `base` on
    // A stretch, what is kept for the next, and a read past it: no copying
    // as it grows (a tag at the start may still ask for more).
    held.reserve(stretch + 2 * guided::walk_lookahead + filter.capacity());
    if (const int error = read_first_stretch(reading, held, stretch, evidence))
        return failed(result, RepairFailure::read, error);
    if (const formats::Kind kind = formats::recognise(held); kind != formats::Kind::none)
        return format_copy(kind, reading, output, held, plan, evidence);

    guided::StreamPlanner planner(options.expected_size);
    RestoringWriter writer(output);
    std::size_t base = 0;
    while (true) {
        const std::size_t stable = planner.plan_stretch(held, base, reading.at_end);
        std::size_t used = 0;
        if (const int error = writer.write_up_to(held, base, stable, planner.plan().restore_before, used))
            return failed(result, RepairFailure::write, error);
        planner.forget_written(used);
        // What the planner will still look at stays held.
        const std::size_t keep = std::min(planner.keep_from(), writer.written());
        held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>(keep - base));
        base = keep;
        if (reading.at_end)
            break;
        if (const int error = read_stretch(reading, held, stretch, evidence))
            return failed(result, RepairFailure::read, error);
    }
    if (const int error = writer.flush())
        return failed(result, RepairFailure::write, error);
    result.drunk_spots = filter.drunk_spots();
    plan = planner.plan();
    if (const int error = settle_music_crc(writer.music(), output, plan))
        return failed(result, RepairFailure::write, error);
    return result;
}

namespace {

std::string count_of(std::uint64_t count, const std::string& one)
{
    return std::to_string(count) + " " + (count == 1 ? one : formats::plural(one));
}

}  // namespace

std::string format_outcome_line(const formats::FormatResult& result)
{
    using formats::Verdict;
    const std::string format = result.format ? result.format : "";
    const std::string units = formats::plural(result.unit_name);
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
                        (damage.short_by_known ? count_of(damage.short_by, "byte") + " short" : "broken") + ": " +
                        damage.why + ")";
                break;
            }
        return line + plain;
    }
    case Verdict::too_large:
    case Verdict::not_built_in:
        return "Guided repair: " + format + ": " + result.note + plain;
    case Verdict::located: {
        const formats::UnitDamage& first = result.damaged.front();
        return "Guided repair: " + format + ": " + count_of(result.short_units, "short " + std::string(result.unit_name)) +
               " located, not restored (the first: " + first.unit + " at byte " + std::to_string(first.offset) +
               (first.short_by_known ? ", " + count_of(first.short_by, "byte") + " short" : "") + ")" + plain;
    }
    case Verdict::not_recognised:
        break;
    }
    return "";
}

}  // namespace kelbrin
