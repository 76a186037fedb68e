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

}  // namespace kelbrin
