/*
 * Turns argc and argv into an Options record, the one mode it asks for, and an error text that is
 * empty when the command line is acceptable. parse_options walks the words with getopt_long and
 * stops at the first it cannot take; mode_of then picks a mode by fixed precedence, and
 * usage_error judges the whole combination against it. Both run after the loop because an option's
 * fitness can depend on a later one. After an early stop the mode is still the default and no
 * files are collected, so look at the error first.
 */
#include "cli/options.h"

#include "platform/command_line.h"
#include "platform/paths.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <thread>

namespace kelbrin {

namespace {

// The leading ':' makes getopt tell a missing argument from an unknown option.
// Options may also follow the file names, as GNU tools allow; "--" ends them.
// Long options without a letter.
constexpr int backup_option = 0x100;
// Values from 0x100 up cannot be mistaken for a letter such as 'c' in the switch of parse_options.
constexpr int replace_linked_option = 0x101;
constexpr int any_verdict_option = 0x102;
constexpr int changes_option = 0x103;

constexpr const char short_options[] = ":cfghj:qt:V" "inprR";

// getopt_long also accepts an unambiguous prefix: --rec means --recursive, but --re could be
// --replace-linked too. A new name can therefore make a shortening ambiguous.
constexpr option long_options[] = {
    {"check", no_argument, nullptr, 'c'},
    {"force", no_argument, nullptr, 'f'},
    {"guided", no_argument, nullptr, 'g'},
    {"help", no_argument, nullptr, 'h'},
    {"jobs", required_argument, nullptr, 'j'},
    {"quiet", no_argument, nullptr, 'q'},
    {"target-directory", required_argument, nullptr, 't'},
    {"version", no_argument, nullptr, 'V'},
    {"in-place", no_argument, nullptr, 'i'},
    {"dry-run", no_argument, nullptr, 'n'},
    {"preserve-timestamps", no_argument, nullptr, 'p'},
    {"recursive", no_argument, nullptr, 'r'},
    {"backup", optional_argument, nullptr, backup_option},
    {"replace-linked", no_argument, nullptr, replace_linked_option},
    {"any-verdict", no_argument, nullptr, any_verdict_option},
    {"changes", no_argument, nullptr, changes_option},
    {nullptr, 0, nullptr, 0},
};

// -j N: N files at once; 0 for one per processor the system reports.
constexpr unsigned max_jobs = 256;

bool parse_jobs(const char* text, unsigned& jobs)
{
    unsigned value = 0;
    const char* end = text + std::strlen(text);
    const auto [stop, error] = std::from_chars(text, end, value);
    // For an unsigned, from_chars takes no sign and no leading blank, so "-1" and " 4" fail
    // outright; "4x" stops before the end; "300" parses but exceeds max_jobs. On failure jobs is
    // left untouched.
    if (error != std::errc() || stop != end || text == end || value > max_jobs)
        return false;
    // hardware_concurrency may return 0 when the count is unknown, which becomes 1; 512 processors
    // become 256. After success jobs is thus 1 to 256, and the 0 the user typed is not stored.
    jobs = value != 0 ? value : std::clamp(std::thread::hardware_concurrency(), 1u, max_jobs);
    return true;
}

std::string hint(const std::string& problem)
{
    return "kelbrin: " + problem + "; try 'kelbrin --help'";
}

// How the user wrote the option getopt stumbled on: the long form as typed,
// or the short letter (which may sit in a cluster like -qx).
std::string offending_option(char** argv, bool long_form)
{
    if (long_form) {
        // getopt has already moved optind past the word, hence the - 1. The cut at '=' turns
        // "--force=yes" into "--force"; without an '=' the whole word stays.
        const std::string word = argv[optind - 1];
        return word.substr(0, word.find('='));
    }
    return std::string("-") + static_cast<char>(optopt);
}

bool is_long(const char* word)
{
    return word[0] == '-' && word[1] == '-';
}

// The order of the tests is the precedence: help wins over everything, and --check with -i gives
// check. That does not settle the clash: usage_error still sees both flags and refuses the pair.
Mode mode_of(const Options& options)
{
    if (options.help)
        return Mode::help;
    if (options.version)
        return Mode::version;
    if (options.check)
        return Mode::check;
    if (options.in_place)
        return Mode::in_place;
    if (options.target_directory)
        return Mode::batch;
    return Mode::single;
}

// The one place that says which options go together, and with which mode.
std::string usage_error(const Options& options, Mode mode)
{
    // This tests the value, not whether -j was given: -j 1 equals the default and passes in every
    // mode.
    if (options.jobs != 1 && mode != Mode::check && mode != Mode::batch && mode != Mode::help && mode != Mode::version)
        return hint("-j goes with --check or -t");
    if (mode == Mode::check && options.any_verdict)
        return hint("--check writes nothing: no --any-verdict with it");
    if (mode != Mode::help && mode != Mode::version && mode != Mode::in_place) {
        if (options.replace_linked)
            return hint("--replace-linked goes with -i");
        if (options.changes_only && mode != Mode::batch)
            return hint("--changes goes with -i or -t");
    }
    // In this switch a return is the verdict, while a break means some option does not belong to
    // the mode; the tests after the switch then name it.
    switch (mode) {
    case Mode::help:
    case Mode::version: return "";
    case Mode::check:
        if (options.in_place)
            return hint("-i repairs files where they are: no --check or -t with it");
        if (options.dry_run || options.preserve_timestamps || options.backup_suffix)
            break;
        if (options.force || options.target_directory)
            return hint("--check writes nothing: no -f or -t with it");
        if (options.files.empty())
            return hint("--check needs a FILE");
        return "";
    case Mode::in_place:
        if (options.target_directory)
            return hint("-i repairs files where they are: no --check or -t with it");
        if (options.files.empty())
            return hint("-i needs a FILE");
        for (const std::string& file : options.files)
            if (file == "-")
                return hint("-i cannot repair standard input in place");
        return "";
    case Mode::batch:
    case Mode::single:
        if (options.recursive && !options.target_directory)
            break;
        if (options.dry_run || options.preserve_timestamps || options.backup_suffix)
            break;
        return "";
    }
    // Reached by a break, so at least one of -n, -p, --backup and -r is out of place. The order
    // decides which is named: "-n -r a b" is told about -n. Past the first three it can be nothing
    // but -r.
    if (options.dry_run)
        return hint("-n goes with -i");
    if (options.preserve_timestamps)
        return hint("-p goes with -i");
    if (options.backup_suffix)
        return hint("--backup goes with -i");
    return hint("-r goes with -i, -t or --check");
}

}  // namespace

ParsedOptions parse_options(int argc, char** argv)
{
    ParsedOptions parsed;
    Options& options = parsed.options;
    opterr = 0;  // the hints below say it better
    optind = 0;  // start afresh, also when called more than once
    int option;
    while ((option = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1) {
        switch (option) {
        case 'c': options.check = true; break;
        case 'f': options.force = true; break;
        case 'g': options.guided = true; break;
        case 'h': options.help = true; break;
        case 'j':
            if (!parse_jobs(optarg, options.jobs)) {
                parsed.error = hint("-j needs a count of files at once, 1 to " + std::to_string(max_jobs) +
                                    " (0: one per processor)");
                return parsed;
            }
            break;
        case 'q': options.quiet = true; break;
        case 't':
            // An optional holding "" still counts as set, so -t "" followed by -t out is refused
            // as well.
            if (options.target_directory) {  // which one was meant cannot be guessed
                parsed.error = hint("multiple target directories");
                return parsed;
            }
            options.target_directory = optarg;
            break;
        case 'V': options.version = true; break;
        case 'i': options.in_place = true; break;
        case 'n': options.dry_run = true; break;
        case 'p': options.preserve_timestamps = true; break;
        case 'r':
        case 'R': options.recursive = true; break;
        case replace_linked_option: options.replace_linked = true; break;
        case any_verdict_option: options.any_verdict = true; break;
        case changes_option: options.changes_only = true; break;
        case backup_option:
            // getopt takes an optional argument only when it is joined on, as in --backup=.bak. In
            // "--backup .bak" the second word is an operand, optarg is null and the suffix becomes
            // ".orig".
            options.backup_suffix = optarg ? optarg : ".orig";
            // '\\' and ':' too, everywhere: on Windows they would name another
            // directory or an NTFS stream of the file.
            if (options.backup_suffix->empty() || options.backup_suffix->find_first_of("/\\:") != std::string::npos) {
                parsed.error = hint("the backup suffix must be a non-empty name ending, without '/', '\\' or ':'");
                return parsed;
            }
            break;
        case ':':
            parsed.error = hint("option '" + offending_option(argv, is_long(argv[optind - 1])) + "' needs an argument");
            return parsed;
        default:
            if (optopt != 0 && is_long(argv[optind - 1]))  // --force=yes
                parsed.error = hint("option '" + offending_option(argv, true) + "' takes no argument");
            else
                parsed.error = hint("unknown option '" + offending_option(argv, optopt == 0) + "'");
            return parsed;
        }
    }
    // getopt_long has by now moved the operands behind the options in argv, so they run from
    // optind to the end in the order typed. A lone "-" counts as an operand.
    for (int i = optind; i < argc; ++i)
        options.files.emplace_back(argv[i]);
    parsed.mode = mode_of(options);
    parsed.error = usage_error(options, parsed.mode);
    return parsed;
}

}  // namespace kelbrin
