#pragma once

#include <string>
#include <vector>

namespace kelbrin {

// The program's arguments as UTF-8 text, argv[0] included: as given on
// POSIX; on Windows taken from the wide-character command line, so that any
// file name gets through, and the console is set to show UTF-8.
std::vector<std::string> program_arguments(int argc, char** argv);

}  // namespace kelbrin
