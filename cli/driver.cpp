#include "cli/driver.h"

#include "cli/batch.h"
#include "cli/check.h"
#include "cli/file_job.h"
#include "cli/in_place.h"
#include "cli/messages.h"
#include "cli/options.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "platform/file_tree.h"
#include "platform/interrupts.h"
#include "platform/program.h"
#include "platform/system_error.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#ifndef KELBRIN_VERSION
#error "KELBRIN_VERSION comes from the build (the project version)"
#endif

namespace kelbrin {

namespace {

void print_banners(std::FILE* stream)
{
    std::fputs(messages::banner_line_1, stream);
    std::fputs(messages::banner_line_2, stream);
    std::fputs(messages::banner_line_3, stream);
}

Source source_named(const std::string& path)
{
    if (path == "-")
        return {.kind = Source::Kind::standard_input, .shown = messages::standard_input_name};
    return {.kind = Source::Kind::path, .shown = path, .name = path};
}

Destination destination_named(const std::string& path)
{
    if (path == "-")
        return {.kind = Destination::Kind::standard_output, .shown = messages::standard_output_name};
    return {.kind = Destination::Kind::new_file, .shown = path};
}

// kelbrin [options] INFILE OUTFILE, either of them '-': the classic run, its
// texts unchanged. When standard output carries the repaired bytes, the
// banners, the count and the warning go to standard error.
int repair_single(const Options& options, const char* program)
{
    const bool to_standard_output = options.files.size() >= 2 && options.files[1] == "-";
    std::FILE* talk = to_standard_output ? stderr : stdout;
    if (!options.quiet)
        print_banners(talk);
    if (options.files.size() < 2) {
        std::printf(messages::usage_format, program);
        return exit_usage;
    }
    // As gzip does: binary bytes would only garble a terminal, and a
    // terminal would only wait for bytes no one means to type.
    if (to_standard_output && standard_output_is_terminal()) {
        report_error(messages::terminal_output_refused);
        return exit_failure;
    }
    if (options.files[0] == "-" && standard_input_is_terminal()) {
        report_error(messages::terminal_input_refused);
        return exit_failure;
    }

    ProgressLine progress(options.quiet);
    const FileOutcome outcome = run_file_job(source_named(options.files[0]), destination_named(options.files[1]),
                                             {.force = options.force,
                                              .guided = options.guided,
                                              .any_verdict = options.any_verdict,
                                              .progress = &progress});
    progress.clear();
    int status = exit_success;
    switch (outcome.result) {
    case Result::missing_input:
        report_error(messages::missing_input);
        if (!is_missing_file(outcome.error))  // the classic line alone would mislead
            report_error(outcome.message);
        status = exit_failure;
        break;
    case Result::output_exists: report_error(messages::no_overwrite); status = exit_failure; break;
    case Result::refused: report_error(outcome.message); status = outcome.status; break;
    case Result::left_alone:
    case Result::failed: report_error(outcome.message); status = exit_failure; break;
    case Result::repaired:
        if (options.guided && has_unverified_guesses(outcome.plan))
            status = exit_guesses_unverified;
        if (options.quiet)
            break;
        std::fprintf(talk, messages::count_format, static_cast<long long>(outcome.drunk_spots));
        if (options.guided)
            print_guided_plan(outcome.plan, "", talk);
        std::fputs(line_end_dropped_line(outcome, "").c_str(), talk);
        print_warning_if_uncooked(outcome, talk);
        break;
    }
    std::fflush(talk);
    release_interrupts();
    return status;
}

// Output to the console can fail too (a full disk behind a redirection).
int flush_standard_output(int status)
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        report_error(std::string("kelbrin: standard output: ") + std::strerror(errno ? errno : EIO));
        return exit_failure;
    }
    return status;
}

int dispatch(int argc, char** argv)
{
    const char* program = argc > 0 ? argv[0] : "kelbrin";
    const ParsedOptions parsed = parse_options(argc, argv);
    if (!parsed.error.empty()) {
        report_error(parsed.error);
        return exit_usage;
    }
    const Options& options = parsed.options;
    switch (parsed.mode) {
    case Mode::help: std::printf(messages::help_format, program, program, program, program); return exit_success;
    case Mode::version: std::printf("kelbrin %s\n", KELBRIN_VERSION); return exit_success;
    case Mode::check: return check_files(options);
    case Mode::single: return repair_single(options, program);
    case Mode::in_place:
        if (!options.quiet)
            print_banners(stdout);
        return repair_in_place(options);
    case Mode::batch:
        if (!options.quiet)
            print_banners(stdout);
        return repair_batch(options);
    }
    return exit_failure;
}

// Memory set aside at the start and given back when an allocation fails,
// so that the failure can still be thrown, caught and reported: the
// runtime's own reserve for exceptions is missing when memory was short
// from the start.
void* memory_reserve = nullptr;

void on_allocation_failure()
{
    std::free(std::exchange(memory_reserve, nullptr));
    throw std::bad_alloc();
}

}  // namespace

int run(int argc, char** argv)
{
    install_interrupt_handlers();
    memory_reserve = std::malloc(64 * 1024);
    if (!memory_reserve) {
        std::fprintf(stderr, "%s\n", messages::out_of_memory);
        return exit_failure;
    }
    std::set_new_handler(on_allocation_failure);
    int status = exit_failure;
    try {
        std::vector<std::string> arguments = program_arguments(argc, argv);
        std::vector<char*> pointers;
        for (std::string& argument : arguments)
            pointers.push_back(argument.data());
        pointers.push_back(nullptr);
        status = dispatch(static_cast<int>(arguments.size()), pointers.data());
    } catch (const std::bad_alloc&) {
        // Out here every file of the run has been closed, and every
        // temporary file removed, by the destructors on the way.
        std::fflush(stdout);
        std::fprintf(stderr, "%s\n", messages::out_of_memory);
    }
    return flush_standard_output(status);
}

}  // namespace kelbrin
