#include "repair_job.h"

#include "interrupts.h"
#include "output_file.h"
#include "progress.h"
#include "safeguards.h"
#include "unique_fd.h"
#include "../repair/repair.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace kelbrin {

namespace {

JobOutcome failure(const std::string& file, const std::string& reason)
{
    return {.status = JobStatus::failed, .message = "kelbrin: " + file + ": " + reason};
}

JobOutcome failure(const std::string& file, int error)
{
    return failure(file, std::strerror(error));
}

// Why the output may not be replaced even when forcing: it is the input
// itself (reached by whatever path), a directory, or a special file such as
// /dev/null, which a rename would replace with a plain file. A symbolic
// link is replaced, never what it points to. Empty when it may.
std::string reason_not_to_replace(const std::string& out_path, const struct stat& input)
{
    struct stat output;
    if (::stat(out_path.c_str(), &output) == 0) {
        if (output.st_dev == input.st_dev && output.st_ino == input.st_ino)
            return "is the input file itself; not replacing it";
        if (S_ISDIR(output.st_mode))
            return std::strerror(EISDIR);
    }
    struct stat link;
    if (::lstat(out_path.c_str(), &link) == 0 && !S_ISREG(link.st_mode) && !S_ISLNK(link.st_mode))
        return "is not a regular file; not replacing it";
    return "";
}

}  // namespace

JobOutcome repair_job(const std::string& in_path, const std::string& out_path, const JobSettings& settings)
{
    UniqueFd input(::open(in_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!input)
        return {.status = JobStatus::missing_input, .message = "kelbrin: " + in_path + ": " + std::strerror(errno)};

    struct stat input_status;
    if (::fstat(input.get(), &input_status) != 0)
        return failure(in_path, errno);
    if (file_exists(out_path)) {
        if (!settings.force)
            return {.status = JobStatus::output_exists};
        if (const std::string reason = reason_not_to_replace(out_path, input_status); !reason.empty())
            return failure(out_path, reason);
    }
    if (S_ISDIR(input_status.st_mode))
        return failure(in_path, EISDIR);

    OutputFile output(out_path);
    if (const int error = output.open())
        return failure(out_path, error);

    RepairOptions options;
    if (settings.progress) {
        settings.progress->begin_file(in_path, S_ISREG(input_status.st_mode) ? input_status.st_size : -1,
                                      settings.file_number, settings.file_count);
        options.on_progress = [&](std::uint64_t done) { settings.progress->update(done); };
    }
    const RepairResult result = repair_stream(input.get(), output.fd(), options);
    if (result.failure != RepairFailure::none)
        return failure(result.failure == RepairFailure::read ? in_path : out_path, result.error);

    JobOutcome outcome{.status = JobStatus::repaired,
                       .drunk_spots = result.drunk_spots,
                       .input_length = file_length(input.get())};
    if (const int error = input.close())
        return failure(in_path, error);

    // From here on the job finishes as a whole: an interrupt waits for the end.
    hold_interrupts();
    const int error = settings.force ? output.commit_replacing() : output.commit();
    if (error == EEXIST && !settings.force)
        return {.status = JobStatus::output_exists};
    if (error != 0)
        return failure(out_path, error);
    return outcome;
}

}  // namespace kelbrin
