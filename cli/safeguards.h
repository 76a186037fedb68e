#pragma once

#include "platform/files.h"

#include <cstdint>
#include <string>

namespace kelbrin {

// Whether anything at all is at the path: a file, readable or not, a
// directory, a special file, or a symbolic link, dangling or not.
bool file_exists(const std::string& path);

// The length of the open file, leaving its position as it was; -1 when it
// cannot be measured (a pipe, say).
std::int64_t file_length(const OpenFile& file);

// Whether the count is too small for the input to have been cooked: fewer
// drunk spots than full thousands of bytes. An unknown length (-1) never
// draws the warning.
bool looks_uncooked(std::int64_t length, std::uint64_t drunk_spots);

}  // namespace kelbrin
