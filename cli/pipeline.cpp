/*
 * Repairs one input into one output when either may be a standard stream, and returns the exit
 * status. repair_pipeline chooses the stream for its own talk, refuses a terminal, opens the
 * input, then hands it to repair_to_standard_output or to repair_job. Both give back a JobOutcome,
 * so one switch turns either result into messages and a status. files[0] and files[1] are indexed
 * unchecked, so is_pipeline must have said yes first.
 */
#include "pipeline.h"

#include "driver.h"
#include "messages.h"
#include "progress.h"
#include "repair_job.h"
#include "safeguards.h"
#include "../repair/repair.h"
#include "platform/file_tree.h"
#include "platform/interrupts.h"
#include "platform/system_error.h"

#include <cstdio>
#include <string>

namespace kelbrin {

namespace {

constexpr const char* standard_input_name = "standard input";
constexpr const char* standard_output_name = "standard output";

void report(const std::string& line)
{
    std::fprintf(stderr, "%s\n", line.c_str());
}

void print_count_and_warning(std::FILE* stream, const JobOutcome& outcome)
{
    std::fprintf(stream, messages::count_format, static_cast<long long>(outcome.drunk_spots));
    if (looks_uncooked(outcome.input_length, outcome.drunk_spots))
        std::fputs(messages::not_cooked_warning, stream);
}

// The repaired bytes to standard output; nothing of the run's own there.
JobOutcome repair_to_standard_output(OpenFile& input, const std::string& in_name, ProgressLine& progress)
{
    FileStatus status;
    if (const int error = status_of(input, status))
        return {.message = "kelbrin: " + in_name + ": " + error_text(error)};
    // POSIX systems let a directory be opened for reading, so it is refused by its kind, before
    // the output is opened.
    if (status.kind == FileKind::directory)
        return {.message = "kelbrin: " + in_name + ": " + error_text(directory_error())};
    OpenFile output;
    if (const int error = open_standard_output(output))
        return {.message = std::string("kelbrin: ") + standard_output_name + ": " + error_text(error)};
    // A file count of 1 keeps the "[1/1]" prefix off the progress line.
    progress.begin_file(in_name, status.size, 1, 1);
    RepairOptions options;
    options.on_progress = [&](std::uint64_t done) { progress.update(done); };
    const RepairResult result = repair_stream(input, output, options);
    // Any failure other than read is put down to the output, so a new RepairFailure value would be
    // reported under that name too.
    if (result.failure != RepairFailure::none)
        return {.message = "kelbrin: " + (result.failure == RepairFailure::read ? in_name : standard_output_name) +
                           ": " + error_text(result.error)};
    // Closed explicitly because a late write error can surface here, and it must turn the outcome
    // into a failure.
    if (const int error = output.close())
        return {.message = std::string("kelbrin: ") + standard_output_name + ": " + error_text(error)};
    return {.status = JobStatus::repaired,
            .drunk_spots = result.drunk_spots,
            .input_length = static_cast<std::int64_t>(result.bytes_read)};
}

}  // namespace

bool is_pipeline(const Options& options)
{
    // The size test comes before the indexing, so a run with fewer than two operands yields false.
    return !options.check && !options.in_place && !options.target_directory && options.files.size() >= 2 &&
           (options.files[0] == "-" || options.files[1] == "-");
}

int repair_pipeline(const Options& options)
{
    const std::string& in_path = options.files[0];
    const std::string& out_path = options.files[1];
    const bool to_standard_output = out_path == "-";
    std::FILE* talk = to_standard_output ? stderr : stdout;
    if (!options.quiet) {
        std::fputs(messages::banner_line_1, talk);
        std::fputs(messages::banner_line_2, talk);
        std::fputs(messages::banner_line_3, talk);
    }
    // As gzip does: binary bytes would only garble a terminal.
    if (to_standard_output && standard_output_is_terminal()) {
        report(messages::terminal_output_refused);
        return exit_failure;
    }

    const bool from_standard_input = in_path == "-";
    const std::string in_name = from_standard_input ? standard_input_name : in_path;
    OpenFile input;
    const int error = from_standard_input ? open_standard_input(input) : open_for_reading(in_path, input);
    if (error != 0) {
        // Printed for whatever error stopped the open; the system's own text follows when the
        // cause is something other than a missing file.
        report(messages::missing_input);
        if (!is_missing_file(error))
            report("kelbrin: " + in_name + ": " + error_text(error));
        return exit_failure;
    }

    ProgressLine progress(options.quiet);
    // --force is passed on for a named OUTFILE only; standard output has no existing file to
    // overwrite.
    const JobOutcome outcome = to_standard_output
                                   ? repair_to_standard_output(input, in_name, progress)
                                   : repair_job(input, in_name, out_path, {.force = options.force, .progress = &progress});
    // The progress line ends without a newline, so it is wiped first; otherwise the messages below
    // would be appended to it.
    progress.clear();
    int status = exit_success;
    switch (outcome.status) {
    case JobStatus::repaired:
        if (!options.quiet)
            print_count_and_warning(talk, outcome);
        break;
    case JobStatus::output_exists: report(messages::no_overwrite); status = exit_failure; break;
    case JobStatus::missing_input:
    case JobStatus::refused:
    case JobStatus::failed: report(outcome.message); status = exit_failure; break;
    }
    std::fflush(talk);
    release_interrupts();
    return status;
}

}  // namespace kelbrin
