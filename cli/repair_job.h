#pragma once

#include "guided/guided_repair.h"
#include "platform/files.h"

#include <cstdint>
#include <string>

namespace kelbrin {

class NameLimits;
class ProgressLine;

enum class JobStatus {
    repaired,
    missing_input,   // the input cannot be opened for reading
    output_exists,   // something is at the output path (and not forcing)
    refused,         // the file's own evidence says the repair made is wrong: not kept (see message)
    failed,          // see message
};

struct JobOutcome {
    JobStatus status = JobStatus::failed;
    std::uint64_t drunk_spots = 0;
    std::int64_t input_length = -1;  // the bytes read; -1 when not known
    int error = 0;                   // the system's reason when the input cannot be opened
    std::string message{};           // "kelbrin: FILE: reason" when failed or missing
    guided::GuidedPlan guided{};     // what the guided repair put back
};

struct JobSettings {
    bool force = false;              // replace an existing output once repaired
    bool guided = false;             // the guided repair instead of the plain one
    ProgressLine* progress = nullptr;
    int file_number = 1;
    int file_count = 1;
    NameLimits* name_limits = nullptr;  // kept from job to job in a batch
};

// Repairs one file into a new one and prints nothing. On success the output
// is in place; otherwise nothing is at the output path that was not there
// before, and an existing file there is untouched. Interrupts are held from
// the moment the output is put in place; the caller releases them once it
// has reported the outcome.
JobOutcome repair_job(const std::string& in_path, const std::string& out_path, const JobSettings& settings);

// The same with an input already open (standard input, say), called
// in_name in messages; it is read to its end and closed.
JobOutcome repair_job(OpenFile& input, const std::string& in_name, const std::string& out_path,
                      const JobSettings& settings);

// The same with the status of the open input already known.
JobOutcome repair_job(OpenFile& input, const FileStatus& input_status, const std::string& in_name,
                      const std::string& out_path, const JobSettings& settings);

}  // namespace kelbrin
