#include "driver.h"

#include "interrupts.h"
#include "messages.h"
#include "output_file.h"
#include "safeguards.h"
#include "unique_fd.h"
#include "../repair/repair.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>

namespace kelbrin {

namespace {

void report_error(const std::string& file, int error)
{
    std::fprintf(stderr, "kelbrin: %s: %s\n", file.c_str(), std::strerror(error));
}

void refuse(const char* message)
{
    std::fprintf(stderr, "%s\n", message);
}

void print_banners()
{
    std::fputs(messages::banner_line_1, stdout);
    std::fputs(messages::banner_line_2, stdout);
    std::fputs(messages::banner_line_3, stdout);
}

// 0, or the errno of a directory check that found one.
int reject_directory(int fd)
{
    struct stat status;
    if (::fstat(fd, &status) != 0)
        return errno;
    return S_ISDIR(status.st_mode) ? EISDIR : 0;
}

int repair_file(const std::string& in_path, const std::string& out_path)
{
    UniqueFd input(::open(in_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!input) {
        refuse(messages::missing_input);
        return exit_failure;
    }
    if (file_exists(out_path)) {
        refuse(messages::no_overwrite);
        return exit_failure;
    }
    if (const int error = reject_directory(input.get())) {
        report_error(in_path, error);
        return exit_failure;
    }

    OutputFile output(out_path);
    if (const int error = output.open()) {
        report_error(out_path, error);
        return exit_failure;
    }

    const RepairResult result = repair_stream(input.get(), output.fd());
    if (result.failure != RepairFailure::none) {
        report_error(result.failure == RepairFailure::read ? in_path : out_path, result.error);
        return exit_failure;
    }
    const std::int64_t length = file_length(input.get());
    if (const int error = input.close()) {
        report_error(in_path, error);
        return exit_failure;
    }

    // From here on the run finishes as a whole: an interrupt waits for the end.
    hold_interrupts();
    if (const int error = output.commit()) {
        if (error == EEXIST)
            refuse(messages::no_overwrite);
        else
            report_error(out_path, error);
        return exit_failure;
    }

    std::printf(messages::count_format, static_cast<long long>(result.drunk_spots));
    if (looks_uncooked(length, result.drunk_spots))
        std::fputs(messages::not_cooked_warning, stdout);
    return exit_success;
}

// Output to the console can fail too (a full disk behind a redirection).
int flush_standard_output(int status)
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        report_error("standard output", errno ? errno : EIO);
        return exit_failure;
    }
    return status;
}

}  // namespace

int run(int argc, char** argv)
{
    install_interrupt_handlers();
    print_banners();
    if (argc <= 2) {
        std::printf(messages::usage_format, argc > 0 ? argv[0] : "kelbrin");
        return flush_standard_output(exit_usage);
    }
    return flush_standard_output(repair_file(argv[1], argv[2]));
}

}  // namespace kelbrin
