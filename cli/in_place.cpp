#include "in_place.h"

#include "driver.h"
#include "in_place_decision.h"
#include "messages.h"
#include "progress.h"
#include "safeguards.h"
#include "tree_walk.h"
#include "../analysis/analyze_stream.h"
#include "guided/guided_copy.h"
#include "../repair/repair.h"
#include "platform/file_tree.h"
#include "platform/interrupts.h"
#include "platform/output_file.h"
#include "platform/system_error.h"
#include "repair/block_sink.h"

#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

namespace kelbrin {

namespace {

// Reads the file once, gathering what the verdict needs (line endings, the
// frames as they are and once repaired) and, when there is an output,
// writing the repair there: deciding costs no second reading.
struct ReadAndRepair {
    Analysis analysis{};
    int write_error = 0;
};

ReadAndRepair read_and_repair(ByteSource& input, std::int64_t expected_size, ByteSink* output, ProgressLine& progress)
{
    ReadAndRepair done;
    StreamFilter filter(read_capacity(REPAIR_CHUNK_SIZE));
    LineEndingCounter counter;
    FrameWalker as_is;
    FrameWalker repaired_frames;
    std::uint64_t bytes_read = 0;
    std::optional<BlockSink> blocks;  // whole blocks per write
    if (output)
        blocks.emplace(*output);
    for (;;) {
        const std::size_t wanted =
            blocks ? next_read_size(blocks->bytes_taken(), {.drunk_spots = filter.drunk_spots(), .bytes_read = bytes_read},
                                    REPAIR_CHUNK_SIZE)
                   : filter.capacity();
        const ReadResult got = input.read(filter.read_area(), wanted);
        if (got.error != 0) {
            done.analysis.read_error = got.error;
            return done;
        }
        if (got.size == 0)
            break;
        counter.add(filter.read_area(), got.size);  // before the repair changes the bytes in place
        as_is.add(filter.read_area(), got.size);
        bytes_read += got.size;
        progress.update(bytes_read);
        const auto repaired = filter.repair(got.size);
        repaired_frames.add(repaired.data(), repaired.size());
        if (blocks && (done.write_error = blocks->pass_on(repaired, bytes_read, expected_size)) != 0)
            return done;
    }
    const auto rest = filter.finish();
    repaired_frames.add(rest.data(), rest.size());
    if (blocks && (done.write_error = blocks->flush(rest.data(), rest.size())) != 0)
        return done;
    done.analysis.line_endings = counter.counts();
    done.analysis.as_is = as_is.finish();
    done.analysis.repaired = repaired_frames.finish();
    done.analysis.judgement = judge(done.analysis.line_endings, done.analysis.as_is, done.analysis.repaired);
    done.analysis.drunk_spots = filter.drunk_spots();
    return done;
}

// Repairs what is written through it once more on its way to the output.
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

enum class Result { repaired, left_alone, failed };

struct FileOutcome {
    Result result = Result::failed;
    std::uint64_t drunk_spots = 0;
    std::int64_t input_length = -1;
    bool guided = false;            // the guided repair was (or would be) used
    guided::GuidedPlan plan{};      // what it put back
    std::string reason{};   // why it was left alone
    std::string message{};  // "kelbrin: FILE: reason" when it failed
};

FileOutcome failure(const std::string& file, int error, const std::string& what = "")
{
    return {.result = Result::failed, .message = "kelbrin: " + file + ": " + what + error_text(error)};
}

// The name no longer names the file that was read (or not a regular file):
// whatever is there now is not ours to replace.
FileOutcome replaced_meanwhile(const std::string& path)
{
    return {.result = Result::failed, .message = "kelbrin: " + path + ": " + messages::replaced_meanwhile};
}

bool still_the_file_read(const FileStatus& now, const FileIdentity& identity)
{
    return now.identity == identity && now.kind == FileKind::regular;
}

FileOutcome left_alone(const std::string& reason)
{
    return {.result = Result::left_alone, .reason = reason};
}

struct Settings {
    bool force = false;
    bool guided = false;
    bool dry_run = false;
    bool keep_times = false;
    const std::optional<std::string>& backup_suffix;
    ProgressLine& progress;
};

// Opens the file once more for a second reading; it must still be the
// file read the first time.
FileOutcome reopen(const std::string& path, const FileIdentity& identity, OpenFile& input)
{
    FileStatus status;
    const int error = open_walked_for_reading(path, input, status);
    if (error != 0 && status_of_path(path, false, status) != 0)
        return failure(path, error);
    if (!still_the_file_read(status, identity))
        return replaced_meanwhile(path);
    return {.result = Result::repaired};
}

// The file's bytes repaired twice (for a file cooked twice) into a fresh
// temporary file beside it: a second reading, which only such files need.
FileOutcome repair_twice(const std::string& path, const FileIdentity& identity, OutputFile& output,
                         std::uint64_t& drunk_spots)
{
    OpenFile input;
    if (FileOutcome opened = reopen(path, identity, input); opened.result != Result::repaired)
        return opened;
    if (const int error = output.open())
        return failure(path, error);
    BlockSink blocks(output.sink());
    RepairingSink twice(blocks);
    const RepairResult result = repair_stream(input, twice);
    if (result.failure != RepairFailure::none)
        return failure(path, result.error);
    if (const int error = twice.finish())
        return failure(path, error);
    if (const int error = blocks.flush())
        return failure(path, error);
    drunk_spots = result.drunk_spots + twice.drunk_spots();
    return {.result = Result::repaired};
}

// The guided repair of the file (cooked carefully, or CRs lost) into a
// fresh temporary file beside it: a second reading, which only such files
// need.
// With no output (a dry run) it only counts.
FileOutcome repair_guided(const std::string& path, const FileIdentity& identity, OutputFile* output,
                          std::uint64_t& drunk_spots, guided::GuidedPlan& plan)
{
    OpenFile input;
    if (FileOutcome opened = reopen(path, identity, input); opened.result != Result::repaired)
        return opened;
    if (output) {
        if (const int error = output->open())
            return failure(path, error);
    }
    DiscardingSink nowhere;
    const RepairResult result = guided_copy(input, output ? output->sink() : nowhere, {}, plan);
    if (result.failure != RepairFailure::none)
        return failure(path, result.error);
    // A file of the format layer goes in place only made whole.
    if (plan.format.recognised() && !plan.format.made_whole())
        return left_alone(std::string(plan.format.format) + ": -g cannot restore it whole");
    drunk_spots = result.drunk_spots;
    return {.result = Result::repaired};
}

// Puts the repaired file in place of the original, keeping the original
// under the backup name first when asked. Interrupts are held from here on;
// the caller releases them once it has reported.
FileOutcome replace(const std::string& path, const FileIdentity& identity, OutputFile& output, const FileTimes& times,
                    const Settings& settings)
{
    hold_interrupts();
    // The name must still be the file that was read: one removed meanwhile
    // stays removed, and a link or another file put in its place stays.
    FileStatus now;
    if (const int error = status_of_path(path, false, now))
        return failure(path, error);
    if (!still_the_file_read(now, identity))
        return replaced_meanwhile(path);
    std::string backup;
    if (settings.backup_suffix) {
        backup = path + *settings.backup_suffix;
        if (const int error = add_name_exclusive(path, backup))
            return failure(backup, error);
    }
    if (const int error = output.commit_replacing()) {
        if (!backup.empty())
            remove_name(backup);
        return failure(path, error);
    }
    if (settings.keep_times) {
        if (const int error = set_times(path, times))
            return failure(path, error, "repaired, but its times could not be kept: ");
    }
    return {.result = Result::repaired};
}

// What becomes of a file that is not a regular file: a link or a special
// file is left alone, a directory fails; nothing for a regular file.
std::optional<FileOutcome> not_regular(const std::string& path, FileKind kind)
{
    switch (kind) {
    case FileKind::regular: return std::nullopt;
    case FileKind::symbolic_link: return left_alone(messages::symbolic_link_reason);
    case FileKind::directory: return failure(path, directory_error());
    case FileKind::other: break;
    }
    return left_alone(messages::special_file_reason);
}

FileOutcome repair_one(const WalkedFile& file, const Settings& settings)
{
    const std::string& path = file.path;
    // As the walk found it (it looked at every name): a link or a special
    // file is left alone without being opened.
    if (auto outcome = not_regular(path, file.kind))
        return std::move(*outcome);

    // Replaced by something else since: a link is neither followed nor
    // replaced, a FIFO not waited on.
    OpenFile input;
    FileStatus status;
    if (const int error = open_walked_for_reading(path, input, status)) {
        FileStatus link_status;
        if (status_of_path(path, false, link_status) == 0 && link_status.kind == FileKind::symbolic_link)
            return left_alone(messages::symbolic_link_reason);
        return failure(path, error);
    }
    if (auto outcome = not_regular(path, status.kind))
        return std::move(*outcome);
    if (status.links > 1 && !settings.force)
        return left_alone(messages::hard_links_reason);
    FileTimes times;
    if (settings.keep_times) {
        if (const int error = times_of(input, times))
            return failure(path, error);
    }

    std::optional<OutputFile> output;
    if (!settings.dry_run) {
        output.emplace(path);
        if (const int error = output->open())
            return failure(path, error);
    }
    const ReadAndRepair read = read_and_repair(input, status.size, output ? &output->sink() : nullptr, settings.progress);
    const Analysis& analysis = read.analysis;
    if (read.write_error != 0)
        return failure(path, read.write_error);
    if (analysis.read_error != 0)
        return failure(path, analysis.read_error);
    if (const int error = input.close())
        return failure(path, error);

    const InPlaceDecision decision = decide_in_place(analysis, settings.force, settings.guided);
    if (decision.action == InPlaceDecision::Action::leave_alone)
        return left_alone(decision.reason);
    FileOutcome outcome{.result = Result::repaired, .drunk_spots = analysis.drunk_spots, .input_length = status.size};
    if (decision.action == InPlaceDecision::Action::repair_twice) {
        if (settings.dry_run) {
            outcome.drunk_spots += analysis.line_endings.lfs_after_cr_cr;
        } else {
            output.emplace(path);
            if (FileOutcome twice = repair_twice(path, status.identity, *output, outcome.drunk_spots); twice.result != Result::repaired)
                return twice;
        }
    }
    if (decision.action == InPlaceDecision::Action::repair_guided) {
        outcome.guided = true;
        if (!settings.dry_run)
            output.emplace(path);
        if (FileOutcome guided = repair_guided(path, status.identity, output ? &*output : nullptr, outcome.drunk_spots, outcome.plan);
            guided.result != Result::repaired)
            return guided;
    }
    if (settings.dry_run)
        return outcome;
    if (FileOutcome replaced = replace(path, status.identity, *output, times, settings); replaced.result != Result::repaired)
        return replaced;
    return outcome;
}

// " (not cooked: 2, hard links: 1)": the files left alone by reason, in
// the order the reasons first came up.
std::string reasons_summary(const std::vector<std::pair<std::string, int>>& counts)
{
    std::string text;
    for (const auto& [reason, count] : counts)
        text += (text.empty() ? " (" : ", ") + reason + ": " + std::to_string(count);
    return text.empty() ? text : text + ")";
}

void count_reason(std::vector<std::pair<std::string, int>>& counts, const std::string& reason)
{
    const std::string key = reason.substr(0, reason.find(':'));
    for (auto& [known, count] : counts)
        if (known == key) {
            ++count;
            return;
        }
    counts.emplace_back(key, 1);
}

}  // namespace

std::string in_place_usage_error(const Options& options)
{
    auto hint = [](const std::string& problem) { return "kelbrin: " + problem + "; try 'kelbrin --help'"; };
    if (options.in_place) {
        if (options.check || options.target_directory)
            return hint("-i repairs files where they are: no --check or -t with it");
        if (options.files.empty())
            return hint("-i needs a FILE");
        for (const std::string& file : options.files)
            if (file == "-")
                return hint("-i cannot repair standard input in place");
        return "";
    }
    if (options.dry_run)
        return hint("-n goes with -i");
    if (options.preserve_timestamps)
        return hint("-p goes with -i");
    if (options.backup_suffix)
        return hint("--backup goes with -i");
    if (options.recursive && !options.check && !options.target_directory)
        return hint("-r goes with -i, -t or --check");
    return "";
}

int repair_in_place(const Options& options)
{
    const Walk walk = walk_operands(options.files, options.recursive);
    for (const std::string& error : walk.errors)
        std::fprintf(stderr, "%s\n", error.c_str());

    ProgressLine progress(options.quiet);
    std::int64_t total = 0;
    for (const WalkedFile& file : walk.files)
        total += file.size > 0 ? file.size : 0;
    const int count = static_cast<int>(walk.files.size());
    progress.begin_run(total, count);

    const Settings settings{.force = options.force,
                            .guided = options.guided,
                            .dry_run = options.dry_run,
                            .keep_times = options.preserve_timestamps,
                            .backup_suffix = options.backup_suffix,
                            .progress = progress};
    int repaired = 0;
    int failed = static_cast<int>(walk.errors.size());
    int left = 0;
    long long drunk_spots = 0;
    std::uint64_t bytes_before = 0;
    std::vector<std::pair<std::string, int>> reasons;
    for (int i = 0; i < count; ++i) {
        const WalkedFile& file = walk.files[static_cast<std::size_t>(i)];
        progress.next_file(file.path, i + 1, bytes_before);
        const FileOutcome outcome = repair_one(file, settings);
        bytes_before += file.size > 0 ? static_cast<std::uint64_t>(file.size) : 0;
        progress.clear();
        switch (outcome.result) {
        case Result::repaired:
            ++repaired;
            drunk_spots += static_cast<long long>(outcome.drunk_spots);
            if (!options.quiet) {
                std::printf(options.dry_run ? messages::would_fix_format : messages::file_count_format,
                            file.path.c_str(), static_cast<long long>(outcome.drunk_spots));
                if (outcome.guided)
                    print_guided_plan(outcome.plan, file.path + ": ");
                if (outcome.plan.frames_made_whole == 0 && looks_uncooked(outcome.input_length, outcome.drunk_spots))
                    std::fputs(messages::not_cooked_warning, stdout);
            }
            break;
        case Result::left_alone:
            ++left;
            count_reason(reasons, outcome.reason);
            if (!options.quiet)
                std::printf(messages::left_alone_format, file.path.c_str(), outcome.reason.c_str());
            break;
        case Result::failed:
            ++failed;
            std::fflush(stdout);  // keep the lines in order on a shared terminal
            std::fprintf(stderr, "%s\n", outcome.message.c_str());
            break;
        }
        std::fflush(stdout);
        release_interrupts();
    }
    if (!options.quiet)
        std::printf(options.dry_run ? messages::dry_run_summary_format : messages::in_place_summary_format, repaired,
                    left, reasons_summary(reasons).c_str(), failed, drunk_spots);
    return failed == 0 ? exit_success : exit_failure;
}

}  // namespace kelbrin
