#pragma once
// What repairing files where they stand needs of the system, beyond reading
// and writing: walking directories, the times of a file, a second name for
// a file, and the standard streams as files.

#include "platform/files.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kelbrin {

struct DirectoryEntry {
    std::string name;
    FileStatus status{};  // of the entry itself: a symbolic link is a link
};

// An open directory, through which the files in it are listed, opened,
// named and renamed without its path being looked up again: a directory
// swapped for a symbolic link meanwhile cannot redirect any of it. On POSIX
// it holds a descriptor; on Windows, whose file API takes only paths, it
// holds the path, and each call looks it up again.
class Directory {
public:
    Directory() = default;
    Directory(Directory&& other) noexcept;
    Directory& operator=(Directory&& other) noexcept;
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    ~Directory();

    explicit operator bool() const { return handle_ != OpenFile::closed || !path_.empty(); }
    NativeFile native() const { return handle_; }
    // As it was reached, for messages: "Music/a".
    const std::string& path() const { return path_; }

private:
    friend int open_directory(const std::string&, Directory&);
    friend int open_subdirectory(const Directory&, const std::string&, Directory&);
    NativeFile handle_ = OpenFile::closed;
    std::string path_;
};

// Opens a directory the user named; a symbolic link to one is followed. 0,
// or the failure.
int open_directory(const std::string& path, Directory& directory);

// Opens a directory met in a walk: never through a symbolic link (the
// open fails with the failure of a link), so a directory swapped for a link
// to elsewhere is not entered. 0, or the failure.
int open_subdirectory(const Directory& parent, const std::string& name, Directory& directory);

// The status of the open directory itself.
int status_of(const Directory& directory, FileStatus& status);

// The entries of a directory, "." and ".." left out, in no particular
// order, each with the status of the entry itself (a symbolic link is a
// link). 0, or the failure.
int list_directory(const Directory& directory, std::vector<DirectoryEntry>& entries);

// The status of an entry itself: a symbolic link is not followed.
int status_of_entry(const Directory& directory, const std::string& name, FileStatus& status);
// The status of what an entry that is a symbolic link points to.
int status_of_link_target(const Directory& directory, const std::string& name, FileStatus& status);

// Opens an entry for reading, as a walk meets it, which may have been
// replaced since it was listed: never through a symbolic link (the open
// fails), and without waiting for a writer if a FIFO took its place. Gives
// the status of what was opened. 0, or the failure.
int open_entry_for_reading(const Directory& directory, const std::string& name, OpenFile& file, FileStatus& status);

// Creates a directory in a directory (on POSIX with mode 0777 less the
// umask); a directory already there is no failure, a symbolic link is. 0,
// or the failure.
int make_subdirectory(const Directory& parent, const std::string& name);

// The longest name of a file the directory takes.
std::size_t longest_name_in(const Directory& directory);

// Whether the directory takes new names but lets none be removed or
// replaced (chattr +a on Linux); false where the system cannot tell.
bool is_append_only(const Directory& directory);

// Puts the directory's entries on the disk, so that a rename outlives a
// crash. Some file systems cannot: only tried.
void sync_directory(const Directory& directory);

// The access and modification times of a file, in the system's own units,
// to be given back as they were.
struct FileTimes {
    std::int64_t access = 0;
    std::int64_t modification = 0;
};

// 0, or the failure.
int times_of(const OpenFile& file, FileTimes& times);
int set_times(OpenFile& file, const FileTimes& times);

// Gives the file at `name` in the directory a second name there that must
// not exist yet: a hard link where the file system has them, otherwise an
// exclusive copy, on the disk before this returns. Nothing is replaced. 0,
// or the failure (is_name_taken() when the name is taken).
int add_name_exclusive(const Directory& directory, const std::string& name, const std::string& new_name);

// Removes a name from the directory. 0, or the failure.
int remove_entry(const Directory& directory, const std::string& name);

// Standard input and output as files of their own (their handles
// duplicated), so that reading, writing and closing report failures like
// any file's.
int open_standard_input(OpenFile& file);
int open_standard_output(OpenFile& file);

// Whether standard output, or input, is a terminal (a console on Windows).
bool standard_output_is_terminal();
bool standard_input_is_terminal();

}  // namespace kelbrin
