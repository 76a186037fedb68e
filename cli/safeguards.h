#pragma once

#include "platform/files.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace kelbrin {

// Whether anything at all is at the path: a file, readable or not, a
// directory, a special file, or a symbolic link, dangling or not.
bool file_exists(const std::string& path);

// The longest name each directory takes, asked of the system once per
// directory: a batch gives many names in the same few directories.
class NameLimits {
public:
    std::size_t longest_name_in(const std::string& directory);

private:
    std::mutex mutex_;  // jobs side by side (-j) share it
    std::map<std::string, std::size_t> known_;
};

// Whether a file can be given this name, as far as can be told before any
// work is done: 0, or the failure: for an empty name the one of a missing
// file, for a path or a component longer than the system allows the one of
// a name too long.
int output_name_error(const std::string& path, NameLimits& limits);
int output_name_error(const std::string& path);

// Whether the count is too small for the input to have been cooked: fewer
// drunk spots than full thousands of bytes. An unknown length (-1) never
// draws the warning.
bool looks_uncooked(std::int64_t length, std::uint64_t drunk_spots);

}  // namespace kelbrin
