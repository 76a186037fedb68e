#include "repair_job.h"

#include "progress.h"
#include "safeguards.h"
#include "platform/files.h"
#include "platform/interrupts.h"
#include "platform/output_file.h"
#include "platform/paths.h"
#include "platform/system_error.h"
#include "../guided/guided_copy.h"
#include "check.h"
#include "../repair/repair.h"

#include <optional>

namespace kelbrin {

namespace {

JobOutcome failure(const std::string& file, const std::string& reason)
{
    return {.status = JobStatus::failed, .message = "kelbrin: " + file + ": " + reason};
}

JobOutcome failure(const std::string& file, int error)
{
    return failure(file, error_text(error));
}

// Why the output may not be replaced even when forcing: it is the input
// itself (reached by whatever path), a directory, or a special file such as
// /dev/null, which a rename would replace with a plain file; also when a
// symbolic link leads to one (/dev/stdout, say). A symbolic link to a
// regular file, or a dangling one, is replaced, never what it points to.
// Empty when it may.
std::string reason_not_to_replace(const std::string& out_path, const FileStatus& input)
{
    constexpr const char* special = "is not a regular file; not replacing it";
    FileStatus output;
    if (status_of_path(out_path, true, output) == 0) {
        if (output.identity == input.identity)
            return "is the input file itself; not replacing it";
        if (output.kind == FileKind::directory)
            return error_text(directory_error());
        if (output.kind != FileKind::regular)
            return special;
    }
    FileStatus link;
    if (status_of_path(out_path, false, link) == 0 && link.kind != FileKind::regular &&
        link.kind != FileKind::symbolic_link)
        return special;
    return "";
}

}  // namespace

JobOutcome repair_job(const std::string& in_path, const std::string& out_path, const JobSettings& settings)
{
    OpenFile input;
    if (const int error = open_for_reading(in_path, input))
        return {.status = JobStatus::missing_input, .error = error, .message = "kelbrin: " + in_path + ": " + error_text(error)};
    return repair_job(input, in_path, out_path, settings);
}

JobOutcome repair_job(OpenFile& input, const std::string& in_path, const std::string& out_path,
                      const JobSettings& settings)
{
    FileStatus input_status;
    if (const int error = status_of(input, input_status))
        return failure(in_path, error);
    return repair_job(input, input_status, in_path, out_path, settings);
}

JobOutcome repair_job(OpenFile& input, const FileStatus& input_status, const std::string& in_path,
                      const std::string& out_path, const JobSettings& settings)
{
    // The input's own fault comes first, before any output is considered.
    if (input_status.kind == FileKind::directory)
        return failure(in_path, directory_error());
    // A name that cannot be given is found now, not after the whole input.
    NameLimits own_limits;
    if (const int error = output_name_error(out_path, settings.name_limits ? *settings.name_limits : own_limits))
        return failure(out_path.empty() ? "''" : out_path, error);
    if (file_exists(out_path)) {
        if (!settings.force)
            return {.status = JobStatus::output_exists};
        if (const std::string reason = reason_not_to_replace(out_path, input_status); !reason.empty())
            return failure(out_path, reason);
    }

    // Replacing renames over the name, which such a directory refuses, and
    // its temporary name could not be removed again: refuse before reading.
    if (settings.force && is_append_only_directory(directory_of(out_path)))
        return failure(out_path, not_permitted_error());

    OutputFile output(out_path);
    if (const int error = output.open())
        return failure(out_path, error);

    RepairOptions options{.expected_size = input_status.size};
    if (settings.progress) {
        settings.progress->begin_file(in_path, input_status.size,
                                      settings.file_number, settings.file_count);
        options.on_progress = [&](std::uint64_t done) { settings.progress->update(done); };
    }
    guided::GuidedPlan plan;
    std::optional<StreamAnalyzer> evidence;  // -g judges the file from the same reading
    if (settings.guided)
        evidence.emplace();
    const RepairResult result =
        settings.guided ? guided_copy(input, output.sink(), options, plan, GUIDED_STRETCH, &*evidence)
                        : repair_stream(input, output.sink(), options);
    if (result.failure != RepairFailure::none)
        return failure(result.failure == RepairFailure::read ? in_path : out_path, result.error);
    // A repair the file's own evidence says is wrong is never put in place.
    if (evidence) {
        if (std::string refusal = refusal_for(in_path, evidence->finish()); !refusal.empty())
            return {.status = JobStatus::refused, .message = std::move(refusal)};
    }

    JobOutcome outcome{.status = JobStatus::repaired,
                       .drunk_spots = result.drunk_spots,
                       .input_length = static_cast<std::int64_t>(result.bytes_read),
                       .guided = std::move(plan)};
    if (const int error = input.close())
        return failure(in_path, error);

    // From here on the job finishes as a whole: an interrupt waits for the end.
    hold_interrupts();
    const int error = settings.force ? output.commit_replacing() : output.commit();
    if (is_name_taken(error) && !settings.force)
        return {.status = JobStatus::output_exists};
    if (error != 0)
        return failure(out_path, error);
    return outcome;
}

}  // namespace kelbrin
