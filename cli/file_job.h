#pragma once
// One file's job, the same in every mode: open the input, look at what it
// is, check the output, read it once (repairing as it goes), decide, put the
// result in place. The modes only say where each input comes from and
// where its repair goes, and report the outcomes.

#include "guided/guided_repair.h"
#include "platform/file_tree.h"
#include "repair/repair.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace kelbrin {

class NameLimits;
class ProgressLine;
struct Analysis;

// Where a job's bytes come from.
struct Source {
    enum class Kind {
        path,            // a path the user gave, opened as it is (a symbolic link is followed)
        entry,           // a name in an open directory: never followed through a link
        standard_input,
    };
    Kind kind = Kind::path;
    std::string shown{};                   // how messages name it
    const Directory* directory = nullptr;  // an entry's directory
    std::string name{};                    // an entry's name there; the path of a path
    // What a walk saw when it listed the entry: a file replaced since is not
    // the file walked. Empty for what the user named.
    std::optional<FileStatus> listed{};
};

// Where the repair goes.
struct Destination {
    enum class Kind {
        new_file,         // `name` in `directory`, never replacing anything unless forced
        the_file_itself,  // in place of the input, which must be an entry
        standard_output,
        nothing,          // read and judged only
    };
    Kind kind = Kind::nothing;
    std::string shown{};
    // A new file's directory, open, and its name there. Without a
    // directory, `shown` is a path the user gave: the job opens its directory
    // (following a link, as named) once the input is open.
    const Directory* directory = nullptr;
    std::string name{};
};

struct JobSettings {
    bool force = false;         // a new file: replace what is there; in place: repair whatever the verdict
    bool guided = false;        // the guided repair instead of the plain one
    bool any_verdict = false;   // a new file: keep the plain repair whatever the verdict
    bool replace_linked = false;  // in place: replace a file that has other hard links
    bool keep_times = false;    // in place: keep access and modification times
    const std::optional<std::string>* backup_suffix = nullptr;  // in place: keep the original as NAME + suffix
    ProgressLine* progress = nullptr;
    int file_number = 1;
    int file_count = 1;
    NameLimits* name_limits = nullptr;  // kept from job to job in a run
    // In place: hand the replacement back as pending (FileOutcome::pending),
    // its bytes left to be synced with other files' before it is renamed.
    bool defer_replacement = false;
};

struct FileOutcome;

// A repaired file that waits to replace the file read: its bytes are
// written (and on Linux may wait to be synced with other files'), the last
// checks and the rename are still to come. A run replacing many small files
// syncs them together, then finishes each: one sync for many, not one each.
class PendingReplacement {
public:
    virtual ~PendingReplacement() = default;
    // The last checks and the rename; the outcome as it then stands.
    virtual FileOutcome finish() = 0;
    // The directory whose bytes are to be synced before finish().
    virtual const Directory& directory() const = 0;
};

enum class Result {
    repaired,       // the repair is in place (or, with nothing as destination, would be)
    left_alone,     // see reason
    failed,         // see message
    missing_input,  // the input cannot be opened (message says why)
    output_exists,  // something is at the new file's name, and not forcing
    refused,        // the file's own evidence says the repair made is wrong: not kept (see message)
};

// A file's outcome, in every mode.
struct FileOutcome {
    Result result = Result::failed;
    std::uint64_t drunk_spots = 0;
    std::int64_t input_length = -1;  // bytes read; -1 when not known
    int line_end_dropped = 0;        // bytes a line-based client appended, cut from the end
    int error = 0;                   // the system's reason, where there is one
    bool guided = false;             // the guided repair was (or would be) used
    guided::GuidedPlan plan{};       // what it put back
    std::string reason{};            // why it was left alone
    std::string message{};           // "kelbrin: FILE: reason" when it failed
    // For a file refused or left alone for what its verdict says (it needs
    // -g, no repair makes it whole, it is not damaged): the exit status it
    // asks of the run. 0 otherwise.
    int status = 0;
    std::optional<FileIdentity> written{};  // the file now at the name, when one was put there
    // Set once the output is put in place: interrupts are held from then on
    // until the caller has reported the outcome (release_interrupts()).
    bool committed = false;
    std::shared_ptr<PendingReplacement> pending{};  // with defer_replacement
};

// Runs one file's job; prints nothing. On failure nothing is at the
// output's name that was not there before, and the input is as it was.
FileOutcome run_file_job(const Source& source, const Destination& destination, const JobSettings& settings);

// Opens the source for reading, with the status of what was opened. A
// walked entry that is a link or a special file, or that is no longer the
// file listed, is left alone; a directory fails. Used by run_file_job and by
// --check.
struct OpenedSource {
    OpenFile file{};
    FileStatus status{};
    std::optional<FileOutcome> stop{};  // set when the job ends here
};
OpenedSource open_source(const Source& source);

// The same job with the source already opened (a batch opens a walked file
// before it makes the directories of its output).
FileOutcome run_file_job(OpenedSource opened, const Source& source, const Destination& destination,
                         const JobSettings& settings);

// What -i does with a file, for the same reasons in every run: links and
// special files, hard links, backups of earlier runs, another user's file.
// `reason` of a left-alone outcome, or empty.
std::string reason_to_leave_alone_in_place(const Source& source, const FileStatus& status,
                                           const JobSettings& settings);

// The options of a guided repair of a file of `size` bytes (-1: not known).
RepairOptions guided_options(std::int64_t size);

// The common texts of outcomes.
FileOutcome failure(const std::string& file, int error, const std::string& what = "");
FileOutcome failure(const std::string& file, const std::string& reason);
FileOutcome left_alone(const std::string& reason);

}  // namespace kelbrin
