#include "cli/file_job.h"

#include "analysis/analyze_stream.h"
#include "analysis/background_analysis.h"
#include "cli/check.h"
#include "cli/decision.h"
#include "cli/messages.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "cli/safeguards.h"
#include "guided/guided_copy.h"
#include "platform/interrupts.h"
#include "platform/memory.h"
#include "platform/output_file.h"
#include "platform/paths.h"
#include "platform/system_error.h"
#include "repair/block_sink.h"
#include "repair/repair.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace kelbrin {

FileOutcome failure(const std::string& file, const std::string& reason)
{
    return {.result = Result::failed, .message = "kelbrin: " + file + ": " + reason};
}

RepairOptions guided_options(std::int64_t size)
{
    return {.expected_size = size, .advise_held_memory = advise_large_pages};
}

FileOutcome failure(const std::string& file, int error, const std::string& what)
{
    FileOutcome outcome = failure(file, what + error_text(error));
    outcome.error = error;
    return outcome;
}

FileOutcome left_alone(const std::string& reason)
{
    return {.result = Result::left_alone, .reason = reason};
}

namespace {

// CRs the evidence shows lost, once repaired, that the guided plan did not
// put back (a tag between two streams is not restored): counted as not
// restored, so that the output is not called whole. How many were added.
std::uint64_t count_what_the_plan_left_out(guided::GuidedPlan& plan, const Analysis& analysis)
{
    if (plan.format.recognised() || !plan.mpeg)
        return 0;
    const std::uint64_t accounted = plan.crs_put_back + plan.spots_not_restored;
    if (analysis.repaired.bytes_missing <= accounted)
        return 0;
    const std::uint64_t left_out = analysis.repaired.bytes_missing - accounted;
    plan.spots_not_restored += left_out;
    return left_out;
}

bool walked(const Source& source)
{
    return source.listed.has_value();
}

FileOutcome changed_while_read(const Source& source)
{
    return failure(source.shown, messages::changed_while_read);
}

// What becomes of a file met as an entry that is not a regular file: a
// link or a special file is left alone, a directory fails.
std::optional<FileOutcome> not_regular(const Source& source, FileKind kind)
{
    switch (kind) {
    case FileKind::regular: return std::nullopt;
    case FileKind::symbolic_link: return left_alone(messages::symbolic_link_reason);
    case FileKind::directory: return failure(source.shown, directory_error());
    case FileKind::other: break;
    }
    return left_alone(messages::special_file_reason);
}

// A link met as an entry, described as what it is.
std::string link_reason(const Source& source)
{
    FileStatus target;
    if (status_of_link_target(*source.directory, source.name, target) != 0)
        return messages::dangling_link_reason;
    if (target.kind == FileKind::directory)
        return messages::directory_link_reason;
    return messages::symbolic_link_reason;
}

int open_path(const Source& source, OpenedSource& opened)
{
    if (const int error = source.kind == Source::Kind::standard_input ? open_standard_input(opened.file)
                                                                      : open_for_reading(source.name, opened.file)) {
        opened.stop = FileOutcome{.result = Result::missing_input,
                                  .error = error,
                                  .message = "kelbrin: " + source.shown + ": " + error_text(error)};
        return error;
    }
    if (const int error = status_of(opened.file, opened.status)) {
        opened.stop = failure(source.shown, error);
        return error;
    }
    return 0;
}

}  // namespace

OpenedSource open_source(const Source& source)
{
    OpenedSource opened;
    if (source.kind != Source::Kind::entry) {
        if (open_path(source, opened) == 0 && opened.status.kind == FileKind::directory)
            opened.stop = failure(source.shown, directory_error());
        return opened;
    }
    // An entry is never followed through a link nor waited on as a FIFO.
    if (const int error = open_entry_for_reading(*source.directory, source.name, opened.file, opened.status)) {
        FileStatus entry;
        if (status_of_entry(*source.directory, source.name, entry) == 0 && entry.kind == FileKind::symbolic_link)
            opened.stop = left_alone(link_reason(source));
        else if (status_of_entry(*source.directory, source.name, entry) == 0 && entry.kind != FileKind::regular &&
                 entry.kind != FileKind::directory)
            opened.stop = not_regular(source, entry.kind);
        else
            opened.stop = FileOutcome{.result = walked(source) ? Result::failed : Result::missing_input,
                                      .error = error,
                                      .message = "kelbrin: " + source.shown + ": " + error_text(error)};
        return opened;
    }
    if (auto stop = not_regular(source, opened.status.kind))
        opened.stop = std::move(stop);
    else if (walked(source) && source.listed->identity != opened.status.identity)
        opened.stop = left_alone(messages::replaced_since_listed_reason);
    return opened;
}

std::string reason_to_leave_alone_in_place(const Source& source, const FileStatus& status,
                                           const JobSettings& settings)
{
    if (walked(source) && settings.backup_suffix) {
        const std::string& name = source.name;
        auto ends_with = [&](const std::string& suffix) {
            return !suffix.empty() && name.size() > suffix.size() &&
                   name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
        };
        if (ends_with(messages::default_backup_suffix) ||
            (settings.backup_suffix->has_value() && ends_with(**settings.backup_suffix)))
            return messages::backup_reason;
    }
    if (!status.owner_can_be_kept)
        return messages::other_owner_reason;
    if (status.links > 1 && !settings.replace_linked)
        return messages::hard_links_reason;
    return "";
}

namespace {

// Why a new file may not replace what is at its name even when forcing: it
// is the input itself (reached by whatever path), a directory, or a special
// file such as /dev/null, which a rename would replace with a plain file;
// also when a symbolic link leads to one (/dev/stdout, say). A symbolic link
// to a regular file, or a dangling one, is replaced, never what it points
// to. Empty when it may.
std::string reason_not_to_replace(const Destination& destination, const FileStatus& input)
{
    constexpr const char* special = "is not a regular file; not replacing it";
    FileStatus there;
    if (status_of_entry(*destination.directory, destination.name, there) != 0)
        return "";
    if (there.kind == FileKind::symbolic_link) {
        FileStatus target;
        if (status_of_link_target(*destination.directory, destination.name, target) != 0)
            return "";  // dangling
        there = target;
    }
    if (there.identity == input.identity)
        return "is the input file itself; not replacing it";
    if (there.kind == FileKind::directory)
        return error_text(directory_error());
    if (there.kind != FileKind::regular)
        return special;
    return "";
}

// The checks on a new file's name that can be made before any work: the
// name fits, nothing is there (unless forcing), and what is there may be
// replaced.
std::optional<FileOutcome> check_new_file(const Destination& destination, const FileStatus& input,
                                          const JobSettings& settings)
{
    const std::string& name = destination.name;
    if (name.empty() || name == "." || name == "..") {  // "DIR/": the directory itself
        if (!settings.force)
            return FileOutcome{.result = Result::output_exists};
        return failure(destination.shown, directory_error());
    }
    if (name.size() > longest_name_in(*destination.directory))
        return failure(destination.shown, name_too_long_error());
    FileStatus there;
    if (status_of_entry(*destination.directory, name, there) == 0) {
        if (!settings.force)
            return FileOutcome{.result = Result::output_exists};
        if (const std::string reason = reason_not_to_replace(destination, input); !reason.empty())
            return failure(destination.shown, reason);
    }
    // Replacing renames over the name, which such a directory refuses, and
    // its temporary name could not be removed again: refuse before reading.
    if (settings.force && is_append_only(*destination.directory))
        return failure(destination.shown, not_permitted_error());
    return std::nullopt;
}

// Repairs what is written through it once more on its way to the output:
// for a file cooked twice.
class RepairingSink : public ByteSink {
public:
    explicit RepairingSink(ByteSink& output) : output_(output) {}

    int write_all(const unsigned char* data, std::size_t size) override
    {
        while (size > 0) {
            const std::size_t part = std::min(size, filter_.capacity());
            std::memcpy(filter_.read_area(), data, part);
            const auto repaired = filter_.repair(part);
            if (const int error = output_.write_all(repaired.data(), repaired.size()))
                return error;
            data += part;
            size -= part;
        }
        return 0;
    }
    int finish()
    {
        const auto rest = filter_.finish();
        return output_.write_all(rest.data(), rest.size());
    }
    std::uint64_t drunk_spots() const { return filter_.drunk_spots(); }

private:
    ByteSink& output_;
    StreamFilter filter_;
};

// Passes on the first `limit` bytes written through it and no more: the
// repair without what a line-based client appended at the end.
class LimitedSink : public ByteSink {
public:
    LimitedSink(ByteSink& output, std::uint64_t limit) : output_(output), left_(limit) {}
    using ByteSink::write_all;

    int write_all(const unsigned char* data, std::size_t size) override
    {
        const auto part = static_cast<std::size_t>(std::min<std::uint64_t>(size, left_));
        left_ -= part;
        return part > 0 ? output_.write_all(data, part) : 0;
    }

private:
    ByteSink& output_;
    std::uint64_t left_;
};

// Copies the input as it is: for a file whole but for what a line-based
// client appended, cut off by a LimitedSink.
RepairResult copy_stream(ByteSource& input, ByteSink& output)
{
    RepairResult result;
    std::vector<unsigned char> buffer(REPAIR_CHUNK_SIZE);
    for (;;) {
        const ReadResult got = input.read(buffer.data(), buffer.size());
        if (got.error != 0)
            return failed(result, RepairFailure::read, got.error);
        if (got.size == 0)
            return result;
        result.bytes_read += got.size;
        if (const int error = output.write_all(buffer.data(), got.size))
            return failed(result, RepairFailure::write, error);
    }
}

// Counts the bytes read through it.
class CountingSource : public ByteSource {
public:
    explicit CountingSource(ByteSource& input) : input_(input) {}
    ReadResult read(unsigned char* data, std::size_t capacity) override
    {
        const ReadResult got = input_.read(data, capacity);
        bytes_read_ += got.size;
        return got;
    }
    std::uint64_t bytes_read() const { return bytes_read_; }

private:
    ByteSource& input_;
    std::uint64_t bytes_read_ = 0;
};

// Reads the file once, gathering what the verdict needs (line endings, the
// frames as they are and once repaired) and, when there is an output,
// writing the plain repair there: deciding costs no second reading.
struct JudgedRead {
    Analysis analysis{};
    std::uint64_t bytes_read = 0;
    int write_error = 0;
};

// What the repair reads, handed to the analyzer as it is, before the
// repair changes it in place: no copy.
class OriginalTap : public ByteSource {
public:
    OriginalTap(ByteSource& input, StreamAnalyzer& analyzer) : input_(input), analyzer_(analyzer) {}
    ReadResult read(unsigned char* data, std::size_t capacity) override
    {
        const ReadResult got = input_.read(data, capacity);
        if (got.error == 0)
            analyzer_.add_original(data, got.size);
        return got;
    }

private:
    ByteSource& input_;
    StreamAnalyzer& analyzer_;
};

// What the repair writes, handed to the analyzer on its way out.
class RepairedTap : public ByteSink {
public:
    RepairedTap(ByteSink& output, StreamAnalyzer& analyzer) : output_(output), analyzer_(analyzer) {}
    int write_all(const unsigned char* data, std::size_t size) override
    {
        analyzer_.add_repaired(data, size);
        return output_.write_all(data, size);
    }
    int write_all(std::span<const unsigned char> first, std::span<const unsigned char> second) override
    {
        analyzer_.add_repaired(first.data(), first.size());
        analyzer_.add_repaired(second.data(), second.size());
        return output_.write_all(first, second);
    }

private:
    ByteSink& output_;
    StreamAnalyzer& analyzer_;
};

// A file up to this size is judged on the thread that reads it (a thread
// would cost more than it saves); a larger one on the next core.
constexpr std::int64_t judged_on_the_reading_thread = 4 * 1024 * 1024;

bool judge_beside(std::int64_t expected_size)
{
    return expected_size < 0 || expected_size > judged_on_the_reading_thread;
}

// The evidence -g judges a file by, from the reading -g makes of it: a
// small file's from the bytes it reads and makes, a larger one's on the
// next core from a copy of each read. A file its format makes whole never
// asks for it, and so never waits for it.
class GuidedEvidence {
public:
    GuidedEvidence(ByteSource& input, std::int64_t expected_size) : input_(input)
    {
        if (judge_beside(expected_size)) {
            beside_.emplace(expected_size);
            tee_.emplace(input, *beside_);
        } else {
            here_.emplace(expected_size);
        }
    }
    ByteSource& source() { return tee_ ? *tee_ : input_; }
    // What the reading must tell of each byte, if anything.
    StreamAnalyzer* told() { return here_ ? &*here_ : nullptr; }
    Analysis finish() { return here_ ? here_->finish() : beside_->finish(); }

private:
    ByteSource& input_;
    std::optional<StreamAnalyzer> here_;
    std::optional<BackgroundAnalysis> beside_;
    std::optional<AnalysedSource> tee_;
};

JudgedRead read_and_judge(ByteSource& input, std::int64_t expected_size, ByteSink* output,
                          const std::function<void(std::uint64_t)>& on_progress)
{
    JudgedRead done;
    if (!output) {
        CountingSource counted(input);
        done.analysis = analyze_stream(counted, on_progress, expected_size);
        done.bytes_read = counted.bytes_read();
        return done;
    }
    const RepairOptions options{.on_progress = on_progress, .expected_size = expected_size};
    RepairResult result;
    // A small file is judged from the bytes the repair reads and makes; a
    // larger one on the next core, while the repair goes on.
    if (!judge_beside(expected_size)) {
        StreamAnalyzer analyzer(expected_size);
        OriginalTap source(input, analyzer);
        RepairedTap sink(*output, analyzer);
        result = repair_stream(source, sink, options);
        if (result.failure == RepairFailure::none)
            done.analysis = analyzer.finish();
    } else {
        BackgroundAnalysis analysis(expected_size);
        AnalysedSource tee(input, analysis);
        result = repair_stream(tee, *output, options);
        if (result.failure == RepairFailure::none)
            done.analysis = analysis.finish();
    }
    if (result.failure == RepairFailure::read)
        done.analysis.read_error = result.error;
    if (result.failure == RepairFailure::write)
        done.write_error = result.error;
    done.analysis.drunk_spots = result.drunk_spots;
    done.bytes_read = result.bytes_read;
    return done;
}

// The file read again, for the repairs that need a second reading: it
// must still be the file read the first time.
std::optional<FileOutcome> reopen(const Source& source, const FileStatus& first, OpenFile& file)
{
    FileStatus status;
    int error = 0;
    if (source.kind == Source::Kind::entry) {
        error = open_entry_for_reading(*source.directory, source.name, file, status);
        // A link or a FIFO put in its place: not the file read.
        if (error != 0 && status_of_entry(*source.directory, source.name, status) == 0)
            error = 0;
    } else if ((error = open_for_reading(source.name, file)) == 0) {
        error = status_of(file, status);
    }
    if (error != 0)
        return failure(source.shown, error);
    if (!status.same_contents_as(first) || status.kind != FileKind::regular)
        return failure(source.shown, messages::replaced_meanwhile);
    return std::nullopt;
}

// The state of one job as it goes from step to step.
class Job {
public:
    Job(const Source& source, const Destination& destination, const JobSettings& settings)
        : source_(source), destination_(destination), settings_(settings)
    {
        // In place: beside the file, through its directory.
        if (in_place()) {
            destination_.directory = source.directory;
            destination_.name = source.name;
        }
    }

    FileOutcome run(OpenedSource opened);

private:
    std::optional<FileOutcome> open_output_directory();
    bool in_place() const { return destination_.kind == Destination::Kind::the_file_itself; }
    bool dry_run() const { return destination_.kind == Destination::Kind::nothing; }
    std::function<void(std::uint64_t)> progress_callback();
    unsigned output_permissions() const;
    std::optional<FileOutcome> open_output();
    bool rereadable() const;
    FileOutcome stream_once();
    FileOutcome guided_pass(ByteSink& sink, std::function<void(std::uint64_t)> on_progress);
    FileOutcome refused_format(const formats::FormatResult& format) const;
    FileOutcome plain_repair();
    FileOutcome plain_repair_judged_first();
    FileOutcome refused_plain(const Analysis& analysis, int status, bool already_written) const;
    FileOutcome finish_new_output(FileOutcome outcome);
    FileOutcome judge_and_repair_in_place();
    std::optional<FileOutcome> second_reading(InPlaceDecision::Action action, FileOutcome& outcome,
                                              int drop_at_end = 0);
    std::optional<FileOutcome> unchanged_since_opened();
    FileOutcome commit_new_file(FileOutcome outcome);
    FileOutcome commit_in_place(FileOutcome outcome);
    std::optional<FileOutcome> close_input();

    const Source& source_;
    Destination destination_;
    const JobSettings& settings_;
    Directory own_directory_;  // a user's output path's directory
    OpenFile input_;
    FileStatus input_status_;
    std::unique_ptr<OutputFile> output_;
    OpenFile standard_output_;
};

std::function<void(std::uint64_t)> Job::progress_callback()
{
    if (!settings_.progress)
        return {};
    settings_.progress->begin_file(source_.shown, input_status_.size, settings_.file_number, settings_.file_count);
    ProgressLine* progress = settings_.progress;
    return [progress](std::uint64_t done) { progress->update(done); };
}

// A mirror's file never gets wider access than the file read.
unsigned Job::output_permissions() const
{
    return in_place() ? 0666 : input_status_.permissions;
}

std::optional<FileOutcome> Job::open_output()
{
    switch (destination_.kind) {
    case Destination::Kind::nothing: return std::nullopt;
    case Destination::Kind::standard_output:
        if (const int error = open_standard_output(standard_output_))
            return failure(messages::standard_output_name, error);
        return std::nullopt;
    case Destination::Kind::new_file:
    case Destination::Kind::the_file_itself: break;
    }
    output_ = std::make_unique<OutputFile>(*destination_.directory, destination_.name);
    if (const int error = output_->open(output_permissions())) {
        // A new file is made in its directory: where that is refused, the
        // directory is what to name. (In place, the file is named: each of
        // a directory's files fails on its own line.)
        if (in_place())
            return failure(source_.shown, error);
        return failure(is_access_denied(error) ? directory_of(destination_.shown) : destination_.shown, error);
    }
    return std::nullopt;
}

ByteSink& sink_of(std::unique_ptr<OutputFile>& output, OpenFile& standard_output, DiscardingSink& nowhere)
{
    if (output)
        return output->sink();
    if (standard_output)
        return standard_output;
    return nowhere;
}

// A regular file read to its end must be as it was when opened: a file
// still being written (a download in progress) would lose what comes later.
std::optional<FileOutcome> Job::unchanged_since_opened()
{
    if (input_status_.kind != FileKind::regular)
        return std::nullopt;
    FileStatus now;
    if (const int error = status_of(input_, now))
        return failure(source_.shown, error);
    if (!now.same_contents_as(input_status_))
        return changed_while_read(source_);
    return std::nullopt;
}

std::optional<FileOutcome> Job::close_input()
{
    if (const int error = input_.close())
        return failure(source_.shown, error);
    return std::nullopt;
}

// A file that can be read a second time: one the user named or a walk met,
// not a pipe.
bool Job::rereadable() const
{
    return source_.kind != Source::Kind::standard_input && input_status_.kind == FileKind::regular;
}

FileOutcome Job::refused_plain(const Analysis& analysis, int status, bool already_written) const
{
    return {.result = Result::refused,
            .message = plain_refusal_for(source_.shown, analysis, already_written,
                                         source_.kind == Source::Kind::standard_input),
            .status = status};
}

// The plain repair into a new file or standard output: judged from the same
// reading, and kept only where the verdict says it is right for the file.
FileOutcome Job::plain_repair()
{
    // What goes out to standard output cannot be taken back: a file that
    // can be read again is judged first.
    if (destination_.kind == Destination::Kind::standard_output && rereadable())
        return plain_repair_judged_first();
    if (auto stop = open_output())
        return std::move(*stop);
    DiscardingSink nowhere;
    ByteSink& sink = sink_of(output_, standard_output_, nowhere);
    const JudgedRead read = read_and_judge(input_, input_status_.size, &sink, progress_callback());
    if (read.write_error != 0)
        return failure(output_ ? destination_.shown : messages::standard_output_name, read.write_error);
    if (read.analysis.read_error != 0)
        return failure(source_.shown, read.analysis.read_error);
    if (auto changed = unchanged_since_opened())
        return std::move(*changed);
    const NewFileDecision decision = decide_new_file(read.analysis, settings_.any_verdict);
    if (decision.action == NewFileDecision::Action::refuse)
        return refused_plain(read.analysis, decision.status, !output_);
    FileOutcome outcome{.result = Result::repaired,
                        .drunk_spots = read.analysis.drunk_spots,
                        .input_length = static_cast<std::int64_t>(read.bytes_read)};
    if (decision.action == NewFileDecision::Action::repair_twice ||
        decision.action == NewFileDecision::Action::copy_without_end) {
        // A pipe is read once: what these need from a second reading is gone,
        // unless the repair made no change but to the line end appended.
        const bool copy = decision.action == NewFileDecision::Action::copy_without_end;
        if (copy && output_ && read.analysis.drunk_spots == (decision.drop_at_end == 2 ? 1u : 0u)) {
            if (const int error = output_->file().truncate(read.bytes_read - decision.drop_at_end))
                return failure(destination_.shown, error);
            outcome.drunk_spots = 0;
            outcome.line_end_dropped = decision.drop_at_end;
            return finish_new_output(std::move(outcome));
        }
        if (!rereadable() || !output_) {
            if (copy)
                return refused_plain(read.analysis, exit_beyond_repair, !output_);
            return {.result = Result::refused,
                    .message = "kelbrin: " + shown_name(source_.shown) + ": " +
                               (output_ ? messages::cooked_twice_from_pipe : messages::cooked_twice_to_pipe),
                    .status = exit_failure};
        }
        const auto action = decision.action == NewFileDecision::Action::repair_twice
                                ? InPlaceDecision::Action::repair_twice
                                : InPlaceDecision::Action::copy_without_end;
        if (auto stop = second_reading(action, outcome, decision.drop_at_end))
            return std::move(*stop);
    } else if (decision.drop_at_end > 0) {
        if (!output_)
            return refused_plain(read.analysis, exit_beyond_repair, true);
        const std::uint64_t kept = read.bytes_read - read.analysis.drunk_spots - decision.drop_at_end;
        if (const int error = output_->file().truncate(kept))
            return failure(destination_.shown, error);
        outcome.line_end_dropped = decision.drop_at_end;
    }
    return finish_new_output(std::move(outcome));
}

// To standard output from a file: read once to judge, and again to write
// only a repair the verdict keeps.
FileOutcome Job::plain_repair_judged_first()
{
    const JudgedRead read = read_and_judge(input_, input_status_.size, nullptr, progress_callback());
    if (read.analysis.read_error != 0)
        return failure(source_.shown, read.analysis.read_error);
    const NewFileDecision decision = decide_new_file(read.analysis, settings_.any_verdict);
    if (decision.action == NewFileDecision::Action::refuse)
        return refused_plain(read.analysis, decision.status, false);
    if (auto stop = reopen(source_, input_status_, input_))
        return std::move(*stop);
    if (auto stop = open_output())
        return std::move(*stop);
    BlockSink blocks(standard_output_);
    const bool copy = decision.action == NewFileDecision::Action::copy_without_end;
    const bool twice_over = decision.action == NewFileDecision::Action::repair_twice;
    const std::uint64_t length = read.bytes_read - (copy ? 0 : read.analysis.drunk_spots) - decision.drop_at_end;
    LimitedSink limited(blocks, length);
    RepairingSink twice(blocks);
    ByteSink& sink = twice_over ? static_cast<ByteSink&>(twice) : limited;
    const RepairResult result = copy ? copy_stream(input_, sink) : repair_stream(input_, sink);
    if (result.failure == RepairFailure::read)
        return failure(source_.shown, result.error);
    int error = result.error;
    if (error == 0 && twice_over)
        error = twice.finish();
    if (error == 0)
        error = blocks.flush();
    if (error != 0)
        return failure(messages::standard_output_name, error);
    if (auto changed = unchanged_since_opened())
        return std::move(*changed);
    return finish_new_output({.result = Result::repaired,
                              .drunk_spots = result.drunk_spots + twice.drunk_spots(),
                              .input_length = static_cast<std::int64_t>(result.bytes_read),
                              .line_end_dropped = decision.drop_at_end});
}

// The input closed, and the output closed or put in place.
FileOutcome Job::finish_new_output(FileOutcome outcome)
{
    if (auto closed = close_input())
        return std::move(*closed);
    if (standard_output_) {
        if (const int error = standard_output_.close())
            return failure(messages::standard_output_name, error);
        return outcome;
    }
    return commit_new_file(std::move(outcome));
}

// Into a new file or standard output: one reading, plain or guided.
FileOutcome Job::stream_once()
{
    if (!settings_.guided)
        return plain_repair();
    // What goes out to standard output cannot be taken back: a file that
    // can be read again goes through the guided repair once with nothing
    // written, and again to standard output only when that one is kept.
    if (destination_.kind == Destination::Kind::standard_output && rereadable()) {
        DiscardingSink nowhere;
        FileOutcome rehearsal = guided_pass(nowhere, progress_callback());
        if (rehearsal.result != Result::repaired)
            return rehearsal;
        if (auto stop = reopen(source_, input_status_, input_))
            return std::move(*stop);
    }
    if (auto stop = open_output())
        return std::move(*stop);
    DiscardingSink nowhere;
    FileOutcome outcome = guided_pass(sink_of(output_, standard_output_, nowhere), progress_callback());
    if (outcome.result == Result::refused && standard_output_) {
        // From a pipe to standard output: the repair has gone out already.
        if (const std::string none = "; nothing written"; outcome.message.ends_with(none))
            outcome.message.replace(outcome.message.size() - none.size(), none.size(),
                                    "; the repair on standard output is wrong for it");
    }
    if (outcome.result != Result::repaired)
        return outcome;
    if (auto changed = unchanged_since_opened())
        return std::move(*changed);
    return finish_new_output(std::move(outcome));
}

// A file of the format layer that -g did not make whole: nothing is kept.
FileOutcome Job::refused_format(const formats::FormatResult& format) const
{
    // The line says what a kept output would be: here none is kept.
    std::string line = format_outcome_line(format);
    if (const std::string kept = "; the output is the plain repair's."; line.ends_with(kept))
        line.resize(line.size() - kept.size());
    return {.result = Result::refused,
            .message = "kelbrin: " + shown_name(source_.shown) + ": " + line + "; nothing written",
            .status = exit_beyond_repair};
}

// The guided repair of the input into `sink`, judged from the same reading.
FileOutcome Job::guided_pass(ByteSink& sink, std::function<void(std::uint64_t)> on_progress)
{
    RepairOptions options = guided_options(input_status_.size);
    options.on_progress = std::move(on_progress);
    FileOutcome outcome{.result = Result::repaired, .guided = true};
    GuidedEvidence evidence(input_, input_status_.size);  // -g judges the file from the same reading
    const RepairResult result =
        guided_copy(evidence.source(), sink, options, outcome.plan, GUIDED_STRETCH, evidence.told());
    if (result.failure != RepairFailure::none) {
        if (result.failure == RepairFailure::read)
            return failure(source_.shown, result.error);
        return failure(output_ ? destination_.shown : messages::standard_output_name, result.error);
    }
    // A repair the file's own evidence says is wrong is never put in place;
    // one its format's checksums made whole is right whatever the line
    // endings say, and one they could not make whole is not kept.
    if (!outcome.plan.format.made_whole()) {
        const Analysis analysis = evidence.finish();
        // A file its verdict calls whole comes out of -g as it is, or not at
        // all (from a pipe to standard output, it has gone out already).
        const auto left_alone = [&]() -> FileOutcome {
            return {.result = Result::refused,
                    .message = plain_refusal_for(source_.shown, analysis, static_cast<bool>(standard_output_),
                                                 source_.kind == Source::Kind::standard_input, "the guided repair"),
                    .status = exit_leave_alone};
        };
        // Units not restored, or damage located, in what the plain repair
        // left: the file's own where the plain repair changed nothing (no
        // CR LF pair, or none but in what the format's walk starts after)
        // or the verdict names damage; else the plain repair made it (a
        // whole file's own CR LF pairs taken out), and the file is left
        // alone.
        const formats::Verdict format = outcome.plan.format.verdict;
        if (format == formats::Verdict::not_restored || format == formats::Verdict::located) {
            const bool called_whole =
                analysis.judgement.remedy == Remedy::none_needed && analysis.judgement.verdict != Verdict::not_sure;
            if (!called_whole || analysis.line_endings.crlf_pairs <= outcome.plan.own_crlf_pairs)
                return refused_format(outcome.plan.format);
            return left_alone();
        }
        if (std::string refusal = refusal_for(source_.shown, analysis); !refusal.empty())
            return {.result = Result::refused, .message = std::move(refusal), .status = exit_beyond_repair};
        // As the plain repair: a file called not damaged keeps its CR LF
        // pairs, so -g that takes out more CRs than it puts back writes nothing.
        const bool takes_out_its_crs = analysis.judgement.verdict == Verdict::not_damaged &&
                                       result.drunk_spots > outcome.plan.crs_put_back;
        if ((count_what_the_plan_left_out(outcome.plan, analysis) > 0 || takes_out_its_crs) &&
            analysis.judgement.remedy == Remedy::none_needed)
            return left_alone();
        // Too large to restore, or restoring it not built in: the plain
        // repair is kept only where the file's verdict says it is right.
        if (outcome.plan.format.recognised() && analysis.judgement.remedy == Remedy::guided)
            return refused_format(outcome.plan.format);
    }
    outcome.drunk_spots = result.drunk_spots;
    outcome.input_length = static_cast<std::int64_t>(result.bytes_read);
    return outcome;
}

FileOutcome Job::commit_new_file(FileOutcome outcome)
{
    // From here on the job finishes as a whole: an interrupt waits for the end.
    hold_interrupts();
    outcome.committed = true;
    const int error = settings_.force ? output_->commit_replacing() : output_->commit();
    if (is_name_taken(error) && !settings_.force)
        return {.result = Result::output_exists, .committed = true};
    if (error != 0) {
        FileOutcome failed = failure(destination_.shown, error);
        failed.committed = true;
        return failed;
    }
    return outcome;
}

// The repairs that read the file a second time: cooked twice (the plain
// repair applied twice) and the guided repair. With no output (a dry run)
// they only count.
std::optional<FileOutcome> Job::second_reading(InPlaceDecision::Action action, FileOutcome& outcome,
                                              int drop_at_end)
{
    OpenFile again;
    if (auto stop = reopen(source_, input_status_, again))
        return stop;
    if (output_) {
        output_ = std::make_unique<OutputFile>(*destination_.directory, destination_.name);
        if (const int error = output_->open(output_permissions()))
            return failure(source_.shown, error);
    }
    DiscardingSink nowhere;
    ByteSink& sink = output_ ? output_->sink() : nowhere;
    if (action == InPlaceDecision::Action::repair_guided) {
        outcome.guided = true;
        const RepairResult result = guided_copy(again, sink, guided_options(input_status_.size), outcome.plan);
        if (result.failure != RepairFailure::none)
            return failure(source_.shown, result.error);
        outcome.drunk_spots = result.drunk_spots;
        return std::nullopt;
    }
    BlockSink blocks(sink);
    if (action == InPlaceDecision::Action::copy_without_end) {
        LimitedSink limited(blocks, static_cast<std::uint64_t>(input_status_.size) - drop_at_end);
        const RepairResult result = copy_stream(again, limited);
        if (result.failure != RepairFailure::none)
            return failure(source_.shown, result.error);
        if (const int error = blocks.flush())
            return failure(source_.shown, error);
        outcome.drunk_spots = 0;
        outcome.line_end_dropped = drop_at_end;
        return std::nullopt;
    }
    RepairingSink twice(blocks);
    const RepairResult result = repair_stream(again, twice);
    if (result.failure != RepairFailure::none)
        return failure(source_.shown, result.error);
    if (const int error = twice.finish())
        return failure(source_.shown, error);
    if (const int error = blocks.flush())
        return failure(source_.shown, error);
    outcome.drunk_spots = result.drunk_spots + twice.drunk_spots();
    return std::nullopt;
}

// Where it is (or, as a dry run, as if): read once, judged, and replaced
// only when the verdict says the repair is right for it, or forced.
FileOutcome Job::judge_and_repair_in_place()
{
    if (const std::string reason = reason_to_leave_alone_in_place(source_, input_status_, settings_); !reason.empty())
        return left_alone(reason);
    FileTimes times;
    if (settings_.keep_times) {
        if (const int error = times_of(input_, times))
            return failure(source_.shown, error);
    }
    if (auto stop = open_output())
        return std::move(*stop);
    const JudgedRead read = read_and_judge(input_, input_status_.size, output_ ? &output_->sink() : nullptr,
                                           progress_callback());
    const Analysis& analysis = read.analysis;
    if (read.write_error != 0)
        return failure(source_.shown, read.write_error);
    if (analysis.read_error != 0)
        return failure(source_.shown, analysis.read_error);
    if (auto changed = unchanged_since_opened())
        return std::move(*changed);

    const InPlaceDecision decision = decide_in_place(analysis, settings_.force, settings_.guided);
    if (decision.action == InPlaceDecision::Action::leave_alone) {
        FileOutcome alone = left_alone(decision.reason);
        alone.status = decision.status;
        return alone;
    }
    FileOutcome outcome{.result = Result::repaired,
                        .drunk_spots = analysis.drunk_spots,
                        .input_length = input_status_.size,
                        .line_end_dropped = decision.drop_at_end};
    if (decision.action == InPlaceDecision::Action::repair_twice && dry_run())
        outcome.drunk_spots += analysis.line_endings.lfs_after_cr_cr;
    else if (decision.action == InPlaceDecision::Action::copy_without_end && dry_run())
        outcome.drunk_spots = 0;
    else if (decision.action != InPlaceDecision::Action::repair_once) {
        if (auto stop = second_reading(decision.action, outcome, decision.drop_at_end))
            return std::move(*stop);
    } else if (decision.drop_at_end > 0 && output_) {
        const std::uint64_t kept = read.bytes_read - analysis.drunk_spots - decision.drop_at_end;
        if (const int error = output_->file().truncate(kept))
            return failure(source_.shown, error);
    }
    // Nor a plan that leaves out CRs the evidence shows lost.
    if (const std::uint64_t left_out = count_what_the_plan_left_out(outcome.plan, analysis); left_out > 0) {
        FileOutcome alone = left_alone("-g cannot restore it whole: " + std::to_string(left_out) +
                                       " lost CRs lie where no frame or tag it restores accounts for them");
        alone.status = exit_beyond_repair;
        return alone;
    }
    // A file of the format layer goes in place only made whole.
    if (outcome.plan.format.recognised() && !outcome.plan.format.made_whole()) {
        FileOutcome alone = left_alone(std::string(outcome.plan.format.format) + ": -g cannot restore it whole");
        alone.status = exit_beyond_repair;
        return alone;
    }
    // A repair that changes nothing is not written: the file keeps its
    // inode, its hard links and its times.
    if (outcome.drunk_spots == 0 && outcome.line_end_dropped == 0 && outcome.plan.frames_made_whole == 0 &&
        outcome.plan.format.restore_before.empty())
        return left_alone(messages::unchanged_reason);
    if (dry_run())
        return outcome;
    if (settings_.keep_times) {
        if (const int error = set_times(output_->file(), times))
            return failure(source_.shown, error, "its times could not be kept: ");
    }
    return commit_in_place(std::move(outcome));
}

// The repaired file on its way to the place of the original: what the last
// checks and the rename need, kept together so that they can wait.
class Replacement : public PendingReplacement {
public:
    Replacement(std::unique_ptr<OutputFile> output, const FileStatus& input_status, const Source& source,
                std::optional<std::string> backup_suffix, FileOutcome outcome)
        : output_(std::move(output)), input_status_(input_status),
          directory_(*source.directory), name_(source.name), shown_(source.shown),
          backup_suffix_(std::move(backup_suffix)), outcome_(std::move(outcome))
    {
    }

    const Directory& directory() const override { return directory_; }

    // Keeps the original under the backup name first when asked.
    FileOutcome finish() override
    {
        // The last checks, as close to the rename as they can be: the name
        // still names the file read (one removed meanwhile stays removed,
        // and a link or another file put in its place stays) ...
        FileStatus now;
        if (const int error = status_of_entry(directory_, name_, now))
            return stopped(failure(shown_, error));
        if (now.identity != input_status_.identity || now.kind != FileKind::regular)
            return stopped(failure(shown_, messages::replaced_meanwhile));
        // ... and nothing was written to it since it was opened.
        if (!now.same_contents_as(input_status_))
            return stopped(failure(shown_, messages::changed_while_read));
        std::string backup;
        if (backup_suffix_) {
            backup = name_ + *backup_suffix_;
            if (const int error = add_name_exclusive(directory_, name_, backup))
                return stopped(failure(shown_ + *backup_suffix_, error));
        }
        if (const int error = output_->replace(OutputFile::SyncDirectory::later)) {
            if (!backup.empty())
                remove_entry(directory_, backup);
            return stopped(failure(shown_, error));
        }
        return outcome_;
    }

private:
    static FileOutcome stopped(FileOutcome stop)
    {
        stop.committed = true;
        return stop;
    }

    std::unique_ptr<OutputFile> output_;
    FileStatus input_status_;
    const Directory& directory_;
    std::string name_;
    std::string shown_;
    std::optional<std::string> backup_suffix_;
    FileOutcome outcome_;
};

// Puts the repaired file in place of the original: now, or (when the run
// asks) handed back to be finished once its bytes are synced with others'.
// Interrupts are held from here on; the caller releases them once it has
// reported.
FileOutcome Job::commit_in_place(FileOutcome outcome)
{
    hold_interrupts();
    outcome.committed = true;
    FileStatus written;
    if (status_of(output_->file(), written) == 0)
        outcome.written = written.identity;
    // Owner, mode and attributes of the file read; the bytes on the disk,
    // or left to be synced with other files'.
    const bool defer = settings_.defer_replacement && OutputFile::data_sync_can_wait();
    if (const int error = output_->prepare_replacing(
            &input_, defer ? OutputFile::SyncData::with_others : OutputFile::SyncData::now)) {
        FileOutcome failed = failure(source_.shown, error);
        failed.committed = true;
        return failed;
    }
    // Read to its end and its attributes taken: closed before it is
    // replaced (Windows replaces no file that is open without sharing).
    if (auto closed = close_input()) {
        closed->committed = true;
        return std::move(*closed);
    }
    std::optional<std::string> backup_suffix;
    if (settings_.backup_suffix && settings_.backup_suffix->has_value())
        backup_suffix = **settings_.backup_suffix;
    auto replacement = std::make_shared<Replacement>(std::move(output_), input_status_, source_,
                                                     std::move(backup_suffix), outcome);
    if (!defer)
        return replacement->finish();
    outcome.pending = std::move(replacement);
    return outcome;
}

// A path the user gave for the output: checked as a whole (a name that
// cannot be given is found now, not after the whole input), then its
// directory opened once for every step that follows.
std::optional<FileOutcome> Job::open_output_directory()
{
    const std::string& path = destination_.shown;
    NameLimits own_limits;
    if (const int error = output_name_error(path, settings_.name_limits ? *settings_.name_limits : own_limits))
        return failure(path.empty() ? "''" : path, error);
    if (const int error = open_directory(directory_of(path), own_directory_))
        return failure(path, error);
    destination_.directory = &own_directory_;
    destination_.name = base_name_of(path);
    return std::nullopt;
}

FileOutcome Job::run(OpenedSource opened)
{
    if (opened.stop)
        return std::move(*opened.stop);
    input_ = std::move(opened.file);
    input_status_ = opened.status;
    if (destination_.kind == Destination::Kind::new_file) {
        if (!destination_.directory) {
            if (auto stop = open_output_directory())
                return std::move(*stop);
        }
        if (auto stop = check_new_file(destination_, input_status_, settings_))
            return std::move(*stop);
    }
    if (in_place() || (dry_run() && source_.kind == Source::Kind::entry))
        return judge_and_repair_in_place();
    return stream_once();
}

}  // namespace

FileOutcome run_file_job(const Source& source, const Destination& destination, const JobSettings& settings)
{
    return Job(source, destination, settings).run(open_source(source));
}

FileOutcome run_file_job(OpenedSource opened, const Source& source, const Destination& destination,
                         const JobSettings& settings)
{
    return Job(source, destination, settings).run(std::move(opened));
}

}  // namespace kelbrin
