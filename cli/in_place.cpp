#include "cli/in_place.h"

#include "cli/file_job.h"
#include "cli/messages.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "cli/tree_walk.h"
#include "platform/interrupts.h"
#include "platform/output_file.h"
#include "platform/paths.h"
#include "platform/system_error.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kelbrin {

namespace {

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

// A line of the run, made with one of its formats ("%s: ... %lld ..." or
// "%s: ... %s").
template <typename Value>
std::string formatted(const char* format, const std::string& name, Value value)
{
    const int size = std::snprintf(nullptr, 0, format, name.c_str(), value);
    std::string text(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    std::snprintf(text.data(), text.size() + 1, format, name.c_str(), value);
    return text;
}

std::string formatted(const char* format, const std::string& name, const std::string& text)
{
    return formatted(format, name, text.c_str());
}

class InPlaceRun : public TreeVisitor {
public:
    explicit InPlaceRun(const Options& options) : options_(options), progress_(options.quiet) {}

    void operand(const std::string& path) override
    {
        const std::string directory = directory_of(path);
        if (!operand_directory_ || directory != operand_directory_.path()) {
            flush();
            operand_directory_ = Directory();
            if (const int error = open_directory(directory, operand_directory_)) {
                fail("kelbrin: " + shown_name(path) + ": " + error_text(error));
                return;
            }
        }
        const std::string base = base_name_of(path);
        const std::string name = base.empty() ? std::string(1, '.') : base;  // "/" or "a/": the directory itself
        repair({.kind = Source::Kind::entry, .shown = path, .directory = &operand_directory_, .name = name});
    }

    void file(const WalkedEntry& entry) override
    {
        repair({.kind = Source::Kind::entry,
                .shown = entry.shown,
                .directory = &entry.directory,
                .name = entry.name,
                .listed = entry.listed});
    }

    // Each directory is synced once, after its files are replaced and
    // before they are reported done.
    void leaving(const Directory&) override { flush(); }

    std::string reason_to_skip(const FileStatus&) override { return ""; }

    void skipped(const std::string& shown, const std::string& reason) override
    {
        note_left_alone(shown, reason);
    }

    void error(const std::string& message) override { fail(message); }

    int finish()
    {
        flush();
        if (!options_.quiet)
            std::printf(options_.dry_run ? messages::dry_run_summary_format : messages::in_place_summary_format,
                        repaired_, left_, reasons_summary(reasons_).c_str(), failed_, drunk_spots_);
        if (failed_ > 0)
            return exit_failure;
        if (damage_status_ != 0)
            return damage_status_;
        return unverified_ == 0 ? exit_success : exit_guesses_unverified;
    }

private:
    struct Line {
        bool error = false;
        std::string text;
        bool follows = false;  // goes with the line before it
    };

    struct Waiting {
        std::shared_ptr<PendingReplacement> replacement;
        std::size_t line;  // its "fixed" line among pending_
        std::uint64_t drunk_spots;
        std::string shown{};
    };


    JobSettings settings()
    {
        return {.force = options_.force || options_.any_verdict,
                .guided = options_.guided,
                .replace_linked = options_.force || options_.replace_linked,
                .keep_times = options_.preserve_timestamps,
                .backup_suffix = &options_.backup_suffix,
                .progress = &progress_,
                .file_number = ++file_number_,
                .file_count = options_.recursive ? 1 : static_cast<int>(options_.files.size()),
                .defer_replacement = true};
    }

    void repair(const Source& source)
    {
        OpenedSource opened = open_source(source);
        opened_size_ = opened.stop ? 0 : opened.status.size;
        flush_before_a_long_job(opened_size_);
        // Each file once: a file named twice, or repaired already in this
        // run (its new self met again), is not repaired again.
        if (!opened.stop && done_.contains(opened.status.identity)) {
            note_left_alone(source.shown, messages::walked_already);
            return;
        }
        const Destination destination{.kind = options_.dry_run ? Destination::Kind::nothing
                                                                : Destination::Kind::the_file_itself,
                                      .shown = source.shown};
        const FileOutcome outcome = run_file_job(std::move(opened), source, destination, settings());
        progress_.clear();
        if (outcome.written)
            done_.insert(*outcome.written);
        if (outcome.pending) {
            // Its line is a placeholder even when quiet: a failure may take its place.
            waiting_.push_back({outcome.pending, pending_.size(), outcome.drunk_spots, source.shown});
            waiting_bytes_ += opened_size_;
        }
        report(source, outcome);
        if (outcome.committed) {
            to_sync_.insert(source.directory);
            if (first_unsynced_ == Clock::time_point{})
                first_unsynced_ = Clock::now();
        }
        // An interrupt is waiting: finish what is done, then let it end the run.
        if (interrupt_waiting())
            flush();
    }

    // Interrupts wait while replaced files are not yet synced and reported:
    // only for small files and a moment, so that Ctrl-C is not held up by
    // a large file's whole repair.
    void flush_before_a_long_job(std::int64_t size)
    {
        constexpr std::int64_t small_file = 4 * 1024 * 1024;
        constexpr std::int64_t batch_bytes = 64 * 1024 * 1024;
        constexpr std::size_t batch_files = 256;  // each holds its output open
        constexpr auto moment = std::chrono::milliseconds(250);
        if (to_sync_.empty())
            return;
        if (size < 0 || size > small_file || Clock::now() - first_unsynced_ > moment ||
            waiting_.size() >= batch_files || waiting_bytes_ >= batch_bytes)
            flush();
    }

    // The replacements that wait: their bytes synced together, then each
    // checked and renamed. One that fails now has its line made a failure.
    void finish_waiting()
    {
        if (waiting_.empty())
            return;
        std::set<const Directory*> synced;
        int sync_error = 0;
        for (const Waiting& waiting : waiting_)
            if (synced.insert(&waiting.replacement->directory()).second && sync_error == 0)
                sync_error = OutputFile::sync_waiting_data(waiting.replacement->directory());
        for (Waiting& waiting : waiting_) {
            const FileOutcome finished = sync_error != 0 ? failure(waiting.shown, sync_error)
                                                         : waiting.replacement->finish();
            if (finished.result == Result::repaired)
                continue;
            --repaired_;
            drunk_spots_ -= static_cast<long long>(waiting.drunk_spots);
            ++failed_;
            pending_[waiting.line] = {true, finished.message};
            // The guided line and warning that followed belong to a repair not made.
            for (std::size_t next = waiting.line + 1; next < pending_.size() && !pending_[next].error &&
                                                      pending_[next].follows;
                 ++next)
                pending_[next].text.clear();
        }
        waiting_.clear();
        waiting_bytes_ = 0;
    }

    void report(const Source& source, const FileOutcome& outcome)
    {
        const std::string shown = shown_name(source.shown);
        switch (outcome.result) {
        case Result::repaired: {
            ++repaired_;
            drunk_spots_ += static_cast<long long>(outcome.drunk_spots);
            if (outcome.guided && has_unverified_guesses(outcome.plan))
                ++unverified_;
            if (options_.quiet) {
                if (outcome.pending)
                    pending_.push_back({false, ""});
                break;
            }
            std::string text = formatted(options_.dry_run ? messages::would_fix_format : messages::file_count_format,
                                         shown, static_cast<long long>(outcome.drunk_spots));
            pending_.push_back({false, text});
            if (outcome.guided)
                pending_.push_back({false, guided_plan_line(outcome.plan, shown + ": "), true});
            if (outcome.line_end_dropped > 0)
                pending_.push_back({false, line_end_dropped_line(outcome, shown + ": "), true});
            if (warrants_uncooked_warning(outcome))
                pending_.push_back({false, messages::not_cooked_warning, true});
            break;
        }
        case Result::left_alone:
            damage_status_ = std::max(damage_status_, outcome.status);
            note_left_alone(source.shown, outcome.reason);
            break;
        case Result::missing_input:
        case Result::output_exists:
        case Result::refused:
        case Result::failed: fail(outcome.message); break;
        }
    }

    void note_left_alone(const std::string& shown, const std::string& reason)
    {
        ++left_;
        count_reason(reasons_, reason);
        if (!options_.quiet && !options_.changes_only)
            pending_.push_back({false, formatted(messages::left_alone_format, shown_name(shown), reason)});
    }

    void fail(const std::string& message)
    {
        ++failed_;
        pending_.push_back({true, message});
    }

    // Syncs the directories whose files were replaced, prints what waited
    // for that, and lets a held interrupt end the run.
    void flush()
    {
        finish_waiting();
        for (const Directory* directory : to_sync_)
            sync_directory(*directory);
        to_sync_.clear();
        first_unsynced_ = {};
        for (const Line& line : pending_) {
            if (line.error)
                report_error(line.text);
            else if (!line.text.empty())
                std::fputs(line.text.c_str(), stdout);
        }
        pending_.clear();
        std::fflush(stdout);
        release_interrupts();
    }

    const Options& options_;
    ProgressLine progress_;
    Directory operand_directory_;  // of the last operand; the next is often beside it
    std::set<FileIdentity, bool (*)(const FileIdentity&, const FileIdentity&)> done_{
        [](const FileIdentity& a, const FileIdentity& b) {
            return a.device != b.device ? a.device < b.device : a.file < b.file;
        }};
    using Clock = std::chrono::steady_clock;
    std::set<const Directory*> to_sync_;
    Clock::time_point first_unsynced_{};
    std::vector<Line> pending_;
    std::vector<Waiting> waiting_;
    std::int64_t waiting_bytes_ = 0;
    std::int64_t opened_size_ = 0;
    int file_number_ = 0;
    int repaired_ = 0;
    int left_ = 0;
    int failed_ = 0;
    int unverified_ = 0;  // repaired with -g, with guesses nothing verified
    int damage_status_ = 0;  // the highest status a damaged file left alone asks for (4, 5)
    long long drunk_spots_ = 0;
    std::vector<std::pair<std::string, int>> reasons_;
};

}  // namespace

int repair_in_place(const Options& options)
{
    InPlaceRun run(options);
    walk_operands(options.files, options.recursive, run);
    return run.finish();
}

}  // namespace kelbrin
