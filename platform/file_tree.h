#pragma once
// What repairing files where they stand needs of the system, beyond reading
// and writing: walking directories, the times of a file, a second name for
// a file, and the standard streams as files.

#include "files.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kelbrin {

struct DirectoryEntry {
    std::string name;
    FileKind kind = FileKind::other;  // of the entry itself: a symbolic link is a link
    std::int64_t size = -1;           // of a regular file; -1 otherwise
};

// The entries of a directory, "." and ".." left out, in no particular
// order. 0, or the failure.
int list_directory(const std::string& path, std::vector<DirectoryEntry>& entries);

// Creates a directory (on POSIX with mode 0777 less the umask); one that is
// there already is no failure. 0, or the failure.
int make_directory(const std::string& path);

// The access and modification times of a file, in the system's own units,
// to be given back as they were.
struct FileTimes {
    std::int64_t access = 0;
    std::int64_t modification = 0;
};

// 0, or the failure.
int times_of(const OpenFile& file, FileTimes& times);
int set_times(const std::string& path, const FileTimes& times);

// Gives the file a second name that must not exist yet: a hard link where
// the file system has them, otherwise an exclusive copy, on the disk before
// this returns. Nothing is replaced. 0, or the failure (is_name_taken() when
// the name is taken).
int add_name_exclusive(const std::string& path, const std::string& new_name);

// Removes a name. 0, or the failure.
int remove_name(const std::string& path);

// Standard input and output as files of their own (their handles
// duplicated), so that reading, writing and closing report failures like
// any file's.
int open_standard_input(OpenFile& file);
int open_standard_output(OpenFile& file);

// Whether standard output goes to a terminal (a console on Windows).
bool standard_output_is_terminal();

}  // namespace kelbrin
