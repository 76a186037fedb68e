#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kelbrin {

struct Options {
    bool help = false;
    bool version = false;
    bool force = false;
    bool quiet = false;
    bool check = false;               // report on files, write nothing
    bool guided = false;              // put back CRs that MPEG frames show missing
    std::optional<std::string> target_directory;  // batch mode when set (even to "")
    std::vector<std::string> files;   // the operands, in order

    // Repairing files where they are, and walking directories.
    bool in_place = false;            // -i: replace each FILE by its repair
    bool dry_run = false;             // -n: with -i, say what would be done
    bool preserve_timestamps = false; // -p: with -i, keep access and modification times
    std::optional<std::string> backup_suffix;  // --backup: keep each original as FILE + suffix
    bool recursive = false;           // -r: walk directories
    bool replace_linked = false;      // --replace-linked: with -i, also files with other hard links
    bool any_verdict = false;         // --any-verdict: with -i, repair whatever the verdict
    bool changes_only = false;        // --changes: a line only for what changed or failed
    unsigned jobs = 1;                // -j N: with --check or -t, files worked on side by side
};

// What the run does: each mode builds its files' jobs and reports them.
enum class Mode {
    help,
    version,
    check,     // --check: report on each FILE, write nothing
    in_place,  // -i: each FILE replaced by its repair
    batch,     // -t DIR: each FILE repaired into DIR
    single,    // INFILE OUTFILE, either of them possibly '-'
};

struct ParsedOptions {
    Options options;
    Mode mode = Mode::single;
    std::string error;  // a one-line hint for a bad command line; empty when fine
};

// The options and the one mode they ask for; options that make no sense
// together, or with that mode, are an error.
ParsedOptions parse_options(int argc, char** argv);

}  // namespace kelbrin
