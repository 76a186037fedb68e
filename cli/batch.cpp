/*
 * Repairs a list of files, or walked trees, into one target directory and ends with a summary and
 * a single exit status. repair_batch opens the directory and hands the operands to the walk, which
 * calls back into BatchRun for files, skipped entries and errors. Output names are claimed and
 * jobs queued as the walk goes, while the result counts, written_ and the printed lines change
 * only in the reports given to jobs_. What the walk itself has to say takes the same way, so that
 * it comes out in its place among the files. finish has to come last, since the counts are
 * complete only once the queue is drained.
 */
#include "cli/batch.h"

#include "cli/file_job.h"
#include "cli/messages.h"
#include "cli/ordered_jobs.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "cli/safeguards.h"
#include "cli/tree_walk.h"
#include "platform/interrupts.h"
#include "platform/paths.h"
#include "platform/system_error.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <memory>
#include <set>
#include <string>

namespace kelbrin {

namespace {

// Keeps references to the options, the target and the target's status, so all three must outlive
// it and its jobs.
class BatchRun : public TreeVisitor {
public:
    BatchRun(const Options& options, const Directory& target, const FileStatus& target_status)
        : options_(options), target_(target), target_status_(target_status), progress_(options.quiet),
          mirror_(target), jobs_(options.jobs)
    {
    }

    void operand(const std::string& path) override
    {
        if (path == "-") {
            fail_in_order("kelbrin: -: " + std::string(messages::standard_input_unnamed));
            return;
        }
        const Source source{.kind = Source::Kind::path, .shown = path, .name = path};
        // Only the last part of the path names the output, so a/x.mp3 and b/x.mp3 both ask for
        // x.mp3 in the target; run settles which of them gets it.
        const std::string name = base_name_of(path);
        // The target belongs to the caller, hence a deleter that does nothing; the shared_ptr is
        // there because run takes one, as it does for mirrored directories.
        const std::shared_ptr<const Directory> target(&target_, [](const Directory*) {});
        run(source, nullptr, open_source(source), name, target, join_path(target_.path(), name));
    }

    void file(const WalkedEntry& entry) override
    {
        const Source source{.kind = Source::Kind::entry,
                            .shown = entry.shown,
                            .directory = &entry.directory,
                            .name = entry.name,
                            .listed = entry.listed};
        // Opened before anything is made for it: a file gone or replaced
        // since the walk leaves no directory behind, and a link put in its
        // place is never followed.
        OpenedSource opened = open_source(source);
        // A source that could not be opened has no job and no output path, so its outcome goes
        // straight to report and not through finish_job.
        if (opened.stop) {
            jobs_.add_report([this, shown = source.shown, stop = *opened.stop] { report(shown, stop); });
            return;
        }
        int error = 0;
        std::string failed_directory;
        const std::shared_ptr<const Directory> directory = mirror_.directory_for(entry.relative, error, failed_directory);
        if (!directory) {
            fail_in_order("kelbrin: " + shown_name(failed_directory) + ": " + error_text(error));
            return;
        }
        // The source holds a plain pointer to the walked directory, so entry.keep_open travels
        // with the job, which may run after the walk has moved on.
        run(source, entry.keep_open, std::move(opened), base_name_of(entry.relative), directory,
            join_path(target_.path(), entry.relative));
    }

    std::string reason_to_skip(const FileStatus& status) override
    {
        // Identities are compared and not paths, so the target is known by whatever path the walk
        // reaches it; otherwise a tree that contains it would have its fresh outputs repaired
        // again. An empty string means there is no reason to skip.
        return status.identity == target_status_.identity ? messages::target_directory_reason : "";
    }

    void skipped(const std::string& shown, const std::string& reason) override
    {
        jobs_.add_report([this, shown, reason] {
            if (!options_.quiet && !options_.changes_only)
                std::printf(messages::left_alone_format, shown_name(shown).c_str(), reason.c_str());
            std::fflush(stdout);
        });
    }

    void error(const std::string& message) override { fail_in_order(message); }

    int finish()
    {
        jobs_.drain();
        if (!options_.quiet)
            std::printf(messages::batch_summary_format, repaired_, failed_, drunk_spots_);
        // The status for refusals is used only when every failure was one: two refusals asking for
        // 4 and 5 give 5, but one unreadable file beside them gives exit_failure. Unverified
        // guesses count only in a run without failures.
        if (failed_ == 0)
            return unverified_ == 0 ? exit_success : exit_guesses_unverified;
        return failed_ == refused_ ? refusal_status_ : exit_failure;
    }

private:
    // The job of one file, on a thread of its own with -j; its directories
    // are kept open until it is done.
    void run(const Source& source, std::shared_ptr<const Directory> source_directory, OpenedSource opened,
             const std::string& name, std::shared_ptr<const Directory> directory, const std::string& out_path)
    {
        ++file_number_;
        // Two files of one name: the second waits for the first's outcome.
        if (started_.contains(out_path))
            jobs_.drain();
        // written_ is filled by finish_job, so the lookup needs the drain above to know how the
        // first file of this name ended. If that one was not repaired, the name is still free and
        // this file may take it.
        if (written_.contains(out_path)) {
            fail_in_order("kelbrin: " + shown_name(out_path) + ": " + messages::batch_output_repeated);
            return;
        }
        started_.insert(out_path);
        // A plain pointer, valid for the whole job because the closure below takes over the
        // shared_ptr to the same directory.
        const Destination destination{.kind = Destination::Kind::new_file,
                                      .shown = out_path,
                                      .directory = directory.get(),
                                      .name = name};
        // With -r the number of files is not known before the walk ends, so the count is given as
        // 1.
        const JobSettings settings{.force = options_.force,
                                   .guided = options_.guided,
                                   .any_verdict = options_.any_verdict,
                                   .progress = &progress_,
                                   .file_number = file_number_,
                                   .file_count = options_.recursive ? 1 : static_cast<int>(options_.files.size()),
                                   .name_limits = &name_limits_};
        // Captures of a lambda that is not mutable are const; through the shared_ptr the job can
        // still move the opened file out.
        auto input = std::make_shared<OpenedSource>(std::move(opened));
        // The directories are held open until the job is done.
        jobs_.add([this, source, destination, settings, out_path, input,
                   held_open = std::array{std::move(source_directory), std::move(directory)}]() -> OrderedJobs::Report {
            FileOutcome outcome = run_file_job(std::move(*input), source, destination, settings);
            // The repair is done by now; counting and printing wait in the returned report until
            // it is this file's turn.
            return [this, shown = source.shown, out_path, outcome]() { finish_job(shown, out_path, outcome); };
        });
    }

    void finish_job(const std::string& in_path, const std::string& out_path, FileOutcome outcome)
    {
        // Read before the outcome may be replaced by a new failure just below, which would lose
        // it.
        const bool committed = outcome.committed;
        if (outcome.result == Result::output_exists)
            outcome = failure(shown_name(out_path), messages::batch_output_exists);
        if (outcome.result == Result::repaired)
            written_.insert(out_path);
        report(in_path, outcome);
        // Released after the report, once for each committed outcome, so the file is counted and
        // its lines are printed by then.
        if (committed)
            release_interrupt_hold();
    }

    void report(const std::string& in_path, const FileOutcome& outcome)
    {
        progress_.clear();
        const std::string shown = shown_name(in_path);
        switch (outcome.result) {
        case Result::repaired:
            ++repaired_;
            drunk_spots_ += static_cast<long long>(outcome.drunk_spots);
            if (outcome.guided && has_unverified_guesses(outcome.plan))
                ++unverified_;
            if (!options_.quiet) {
                std::printf(messages::file_count_format, shown.c_str(), static_cast<long long>(outcome.drunk_spots));
                if (options_.guided)
                    print_guided_plan(outcome.plan, shown + ": ");
                std::fputs(line_end_dropped_line(outcome, shown + ": ").c_str(), stdout);
                print_warning_if_uncooked(outcome, stdout);
            }
            break;
        case Result::left_alone:
            if (!options_.quiet && !options_.changes_only)
                std::printf(messages::left_alone_format, shown.c_str(), outcome.reason.c_str());
            break;
        case Result::refused:
            // fail counts the same file in failed_ as well; finish depends on that when it
            // compares the two.
            ++refused_;
            refusal_status_ = std::max(refusal_status_, outcome.status);
            fail(outcome.message);
            break;
        case Result::missing_input:
        case Result::output_exists:
        case Result::failed: fail(outcome.message); break;
        }
        std::fflush(stdout);
    }

    void fail(const std::string& message)
    {
        // Messages of the walk come here without passing through report, so the progress line has
        // to be cleared here too.
        progress_.clear();
        ++failed_;
        report_error(message);
    }

    // A failure met by the walk, reported in its place among the files'.
    void fail_in_order(const std::string& message)
    {
        jobs_.add_report([this, message] { fail(message); });
    }

    const Options& options_;
    const Directory& target_;
    const FileStatus& target_status_;
    ProgressLine progress_;
    NameLimits name_limits_;
    MirrorDirectories mirror_;
    // Output paths this run has repaired; a path in here is also in started_.
    std::set<std::string> written_;
    std::set<std::string> started_;  // output paths of the jobs started
    int file_number_ = 0;
    int repaired_ = 0;
    int failed_ = 0;
    int refused_ = 0;  // of the failed, those refused for what their verdict says
    int refusal_status_ = exit_failure;  // the highest status the refused ask for (3, 4, 5)
    int unverified_ = 0;  // repaired with -g, with guesses nothing verified
    long long drunk_spots_ = 0;
    OrderedJobs jobs_;  // last: its threads end before the rest goes
};

}  // namespace

int repair_batch(const Options& options)
{
    const std::string& directory = *options.target_directory;
    // An unset variable in `-t "$DIR"` must not turn a batch into a single repair.
    if (directory.empty()) {
        report_error("kelbrin: target directory '': " + error_text(missing_file_error()));
        return exit_failure;
    }
    if (options.files.empty()) {
        report_error("kelbrin: no FILE to repair into " + directory + "; try 'kelbrin --help'");
        return exit_usage;
    }
    Directory target;
    FileStatus target_status;
    int error = open_directory(directory, target);
    if (error == 0)
        error = status_of(target, target_status);
    if (error != 0) {
        FileStatus status;
        // An open can fail with some other error although the path exists and is no directory;
        // "not a directory" then tells the user more.
        if (error != not_a_directory_error() && status_of_path(directory, true, status) == 0 &&
            status.kind != FileKind::directory)
            error = not_a_directory_error();
        report_error("kelbrin: " + directory + ": " + error_text(error));
        return exit_failure;
    }
    // The run refers to target and target_status, which live in this function; finish drains the
    // jobs before they go.
    BatchRun run(options, target, target_status);
    walk_operands(options.files, options.recursive, run);
    return run.finish();
}

}  // namespace kelbrin
