/*
 * Splits a path at its last slash by text alone, without asking the file system.
 */
#pragma once

#include <string>

namespace kelbrin {

// "a/b/c" -> "a/b"; "c" -> "."; "/c" -> "/".
inline std::string directory_of(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// "a/b/c" -> "c".
inline std::string base_name_of(const std::string& path)
{
    // A trailing slash leaves an empty name: "a/b/" gives "".
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace kelbrin
