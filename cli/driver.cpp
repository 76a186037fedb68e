#include "driver.h"

#include "check.h"
#include "in_place.h"
#include "pipeline.h"
#include "tree_walk.h"
#include "messages.h"
#include "options.h"
#include "progress.h"
#include "safeguards.h"
#include "repair_job.h"
#include "guided/guided_copy.h"
#include "platform/files.h"
#include "platform/interrupts.h"
#include "platform/paths.h"
#include "platform/program.h"
#include "platform/system_error.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#ifndef KELBRIN_VERSION
#error "KELBRIN_VERSION comes from the build (the project version)"
#endif

namespace kelbrin {

void print_guided_plan(const guided::GuidedPlan& plan, const std::string& prefix)
{
    std::fputs(prefix.c_str(), stdout);
    if (plan.format.recognised())
        std::printf("%s\n", format_outcome_line(plan.format).c_str());
    else if (!plan.mpeg)
        std::fputs(messages::guided_not_mpeg, stdout);
    else if (plan.frames_made_whole == 0)
        std::fputs(messages::guided_nothing_short, stdout);
    else
        std::printf(messages::guided_format, static_cast<long long>(plan.frames_made_whole),
                    static_cast<long long>(plan.spots_decided), static_cast<long long>(plan.spots_guessed));
}

namespace {

void report(const std::string& line)
{
    std::fprintf(stderr, "%s\n", line.c_str());
}

void print_banners()
{
    std::fputs(messages::banner_line_1, stdout);
    std::fputs(messages::banner_line_2, stdout);
    std::fputs(messages::banner_line_3, stdout);
}

// A file the guided repair put CRs back into was damaged, whatever the
// count of pairs says.
void print_warning_if_uncooked(const JobOutcome& outcome)
{
    if (outcome.guided.frames_made_whole == 0 && outcome.guided.format.restore_before.empty() && looks_uncooked(outcome.input_length, outcome.drunk_spots))
        std::fputs(messages::not_cooked_warning, stdout);
}

// What the guided repair did, for a run with -g.
void print_guided(const Options& options, const JobOutcome& outcome, const std::string& prefix)
{
    if (options.guided && !options.quiet)
        print_guided_plan(outcome.guided, prefix);
}


// kelbrin [options] infile outfile: the classic run, its texts unchanged.
int repair_single(const Options& options, const std::string& in_path, const std::string& out_path)
{
    ProgressLine progress(options.quiet);
    const JobOutcome outcome =
        repair_job(in_path, out_path, {.force = options.force, .guided = options.guided, .progress = &progress});
    progress.clear();
    switch (outcome.status) {
    case JobStatus::missing_input:
        report(messages::missing_input);
        if (!is_missing_file(outcome.error))  // the classic line alone would mislead
            report(outcome.message);
        return exit_failure;
    case JobStatus::output_exists: report(messages::no_overwrite); return exit_failure;
    case JobStatus::failed: report(outcome.message); return exit_failure;
    case JobStatus::repaired: break;
    }
    if (!options.quiet) {
        std::printf(messages::count_format, static_cast<long long>(outcome.drunk_spots));
        print_guided(options, outcome, "");
        print_warning_if_uncooked(outcome);
    }
    return exit_success;
}

// kelbrin [options] -t dir file...: each file into dir; a failure does not
// stop the rest.
int repair_batch(const Options& options)
{
    const std::string& directory = *options.target_directory;
    FileStatus status;
    const int error = status_of_path(directory, true, status);
    if (error != 0 || status.kind != FileKind::directory) {
        report("kelbrin: " + directory + ": " + error_text(error ? error : not_a_directory_error()));
        return exit_failure;
    }

    ProgressLine progress(options.quiet);
    NameLimits name_limits;
    MirrorDirectories mirror(directory);
    std::set<std::string> written;
    int repaired = 0;
    int failed = 0;
    long long drunk_spots = 0;
    const Walk walk = walk_operands(options.files, options.recursive, OperandSizes::not_wanted);
    for (const std::string& walk_error : walk.errors)
        report(walk_error);
    failed += static_cast<int>(walk.errors.size());
    const int count = static_cast<int>(walk.files.size());
    for (int i = 0; i < count; ++i) {
        const WalkedFile& file = walk.files[static_cast<std::size_t>(i)];
        const std::string& in_path = file.path;
        const std::string out_path = directory + "/" + file.relative;
        if (!file.operand && file.kind != FileKind::regular) {  // met in a walk: never followed or opened
            if (!options.quiet)
                std::printf(messages::left_alone_format, in_path.c_str(),
                            file.kind == FileKind::symbolic_link ? messages::symbolic_link_reason
                                                                 : messages::special_file_reason);
            continue;
        }
        // A file met in a walk is opened before anything is made for it: one
        // gone or replaced since the walk leaves no directory behind, and a
        // link put in its place is never followed.
        OpenFile walked_input;
        JobOutcome outcome;
        FileStatus walked_status;
        int open_error = 0;
        if (!file.operand) {
            open_error = open_walked_for_reading(in_path, walked_input, walked_status);
            if (open_error != 0 && status_of_path(in_path, false, walked_status) == 0)
                open_error = walked_status.kind == FileKind::symbolic_link ? 0 : open_error;
            if (open_error == 0 && walked_status.kind != FileKind::regular &&
                walked_status.kind != FileKind::directory) {
                if (!options.quiet)
                    std::printf(messages::left_alone_format, in_path.c_str(),
                                walked_status.kind == FileKind::symbolic_link ? messages::symbolic_link_reason
                                                                              : messages::special_file_reason);
                std::fflush(stdout);
                continue;
            }
            if (open_error == 0 && walked_status.kind == FileKind::directory)
                open_error = directory_error();
        }
        std::string failed_directory;
        if (open_error != 0) {
            outcome.message = "kelbrin: " + in_path + ": " + error_text(open_error);
        } else if (const int mkdir_error = mirror.make_parents_of(file.relative, failed_directory)) {
            outcome.message = "kelbrin: " + failed_directory + ": " + error_text(mkdir_error);
        } else if (written.contains(out_path)) {
            outcome.message = "kelbrin: " + out_path + ": " + messages::batch_output_repeated;
        } else {
            const JobSettings settings{.force = options.force,
                                       .guided = options.guided,
                                       .progress = &progress,
                                       .file_number = i + 1,
                                       .file_count = count,
                                       .name_limits = &name_limits};
            outcome = file.operand ? repair_job(in_path, out_path, settings)
                                   : repair_job(walked_input, walked_status, in_path, out_path, settings);
            if (outcome.status == JobStatus::output_exists)
                outcome.message = "kelbrin: " + out_path + ": " + messages::batch_output_exists;
        }
        progress.clear();
        if (outcome.status == JobStatus::repaired) {
            written.insert(out_path);
            ++repaired;
            drunk_spots += static_cast<long long>(outcome.drunk_spots);
            if (!options.quiet) {
                std::printf(messages::file_count_format, in_path.c_str(), static_cast<long long>(outcome.drunk_spots));
                print_guided(options, outcome, in_path + ": ");
                print_warning_if_uncooked(outcome);
            }
        } else {
            ++failed;
            std::fflush(stdout);  // keep the lines in order on a shared terminal
            report(outcome.message);
        }
        std::fflush(stdout);
        release_interrupts();
    }
    if (!options.quiet)
        std::printf(messages::batch_summary_format, repaired, failed, drunk_spots);
    return failed == 0 ? exit_success : exit_failure;
}

// kelbrin -r --check FILE...: the regular files below each directory;
// symbolic links met in the walk are left out.
int check_walked_files(const Options& options)
{
    const Walk walk = walk_operands(options.files, true);
    for (const std::string& walk_error : walk.errors)
        report(walk_error);
    Options walked = options;
    walked.files.clear();
    std::vector<bool> met_in_walk;
    for (const WalkedFile& file : walk.files)
        if (file.operand || file.kind == FileKind::regular) {
            walked.files.push_back(file.path);
            met_in_walk.push_back(!file.operand);
        }
    const int status = check_files(walked, met_in_walk);
    return walk.errors.empty() ? status : exit_failure;
}

// Output to the console can fail too (a full disk behind a redirection).
int flush_standard_output(int status)
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        report(std::string("kelbrin: standard output: ") + std::strerror(errno ? errno : EIO));
        return exit_failure;
    }
    return status;
}

int dispatch(int argc, char** argv)
{
    const char* program = argc > 0 ? argv[0] : "kelbrin";
    const ParsedOptions parsed = parse_options(argc, argv);
    if (!parsed.error.empty()) {
        report(parsed.error);
        return exit_usage;
    }
    const Options& options = parsed.options;
    if (options.help) {
        std::printf(messages::help_format, program, program, program, program);
        return exit_success;
    }
    if (options.version) {
        std::printf("kelbrin %s\n", KELBRIN_VERSION);
        return exit_success;
    }
    if (const std::string error = in_place_usage_error(options); !error.empty()) {
        report(error);
        return exit_usage;
    }
    if (options.check) {
        if (options.force || options.target_directory) {
            report("kelbrin: --check writes nothing: no -f or -t with it; try 'kelbrin --help'");
            return exit_usage;
        }
        if (options.files.empty()) {
            report("kelbrin: --check needs a FILE; try 'kelbrin --help'");
            return exit_usage;
        }
        if (options.recursive)
            return check_walked_files(options);
        return check_files(options);
    }
    if (is_pipeline(options))
        return repair_pipeline(options);
    if (!options.quiet)
        print_banners();
    if (options.in_place)
        return repair_in_place(options);
    if (options.target_directory) {
        // An unset variable in `-t "$DIR"` must not turn a batch into a single repair.
        if (options.target_directory->empty()) {
            report("kelbrin: target directory '': " + error_text(missing_file_error()));
            return exit_failure;
        }
        if (options.files.empty()) {
            report("kelbrin: no FILE to repair into " + *options.target_directory + "; try 'kelbrin --help'");
            return exit_usage;
        }
        return repair_batch(options);
    }
    if (options.files.size() < 2) {
        std::printf(messages::usage_format, program);
        return exit_usage;
    }
    return repair_single(options, options.files[0], options.files[1]);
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
