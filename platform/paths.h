#pragma once

#include <string>

namespace kelbrin {

// The characters that end a part of a path.
#ifdef _WIN32
inline constexpr const char* path_separators = "/\\";
#else
inline constexpr const char* path_separators = "/";
#endif

// Where a path's last part begins: after its last separator ('/', and on
// Windows also '\\' and the ':' of a drive), or npos when it has none.
inline std::string::size_type last_separator(const std::string& path)
{
#ifdef _WIN32
    return path.find_last_of("/\\:");
#else
    return path.rfind('/');
#endif
}

// `directory` and `name` joined by a separator: on Windows the one the
// directory already uses ('\\' unless it has only '/'), so that a name is
// not written with both.
inline std::string join_path(const std::string& directory, const std::string& name)
{
    if (directory.empty())
        return name;
    if (std::string(path_separators).find(directory.back()) != std::string::npos)
        return directory + name;
#ifdef _WIN32
    const char separator = directory.find('/') != std::string::npos && directory.find('\\') == std::string::npos ? '/' : '\\';
#else
    const char separator = '/';
#endif
    return directory + separator + name;
}

// "a/b/c" -> "a/b"; "c" -> "."; "/c" -> "/".
inline std::string directory_of(const std::string& path)
{
    const auto slash = last_separator(path);
    if (slash == std::string::npos)
        return ".";
    if (slash == 0 || path[slash] == ':')
        return path.substr(0, slash + 1);
    return path.substr(0, slash);
}

// "a/b/c" -> "c".
inline std::string base_name_of(const std::string& path)
{
    const auto slash = last_separator(path);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace kelbrin
