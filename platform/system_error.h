#pragma once

#include <string>

namespace kelbrin {

// Failures are passed around as the system's own code: errno on POSIX,
// GetLastError() on Windows; 0 means none.

// The system's words for a failure, as a message puts them after the file's
// name: "No such file or directory".
std::string error_text(int error);

// Whether the failure says the name was taken by something else.
bool is_name_taken(int error);

// The code for an input or output that is a directory.
int directory_error();
// The code for a path that should name a directory but does not.
int not_a_directory_error();
// The code for a file that is not there, and whether a failure says so.
int missing_file_error();
bool is_missing_file(int error);
// Whether the failure says access was refused, or the file system is
// read-only: where a file could not be made, its directory's doing.
bool is_access_denied(int error);
// The code for a name or path longer than the system takes.
int name_too_long_error();
// The code for an operation the file system does not allow on the file.
int not_permitted_error();

}  // namespace kelbrin
