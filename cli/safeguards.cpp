/*
 * Cheap checks made around a repair: whether a path is taken, whether an output name can be given,
 * and whether the count of drunk spots fits the input's size. The name check asks for each
 * directory's limit through NameLimits, which remembers the answers.
 */
#include "cli/safeguards.h"

#include "platform/paths.h"
#include "platform/system_error.h"

#include <algorithm>

namespace kelbrin {

bool file_exists(const std::string& path)
{
    return path_exists(path);
}

std::size_t NameLimits::longest_name_in(const std::string& directory)
{
    // Held during the system query too, so another thread never sees the 0 that try_emplace puts
    // in as a placeholder.
    const std::lock_guard lock(mutex_);
    const auto [at, added] = known_.try_emplace(directory, 0);
    if (added)
        at->second = kelbrin::longest_name_in(directory);
    return at->second;
}

int output_name_error(const std::string& path)
{
    NameLimits limits;
    return output_name_error(path, limits);
}

int output_name_error(const std::string& path, NameLimits& limits)
{
    if (path.empty())
        return missing_file_error();
    if (path.size() > longest_path())
        return name_too_long_error();
    // Every system takes names of 14 bytes: no need to ask about shorter ones.
    constexpr std::size_t short_name = 14;
    for (std::size_t start = 0; start < path.size();) {
        const std::size_t end = std::min(path.find_first_of(path_separators, start), path.size());
        const std::size_t length = end - start;
        // The directory keeps its trailing separator, so for "/name" it is "/" and not an empty
        // string.
        if (length > short_name && length > limits.longest_name_in(start == 0 ? "." : path.substr(0, start)))
            return name_too_long_error();
        start = end + 1;
    }
    return 0;
}

bool looks_uncooked(std::int64_t length, std::uint64_t drunk_spots)
{
    if (length < 0)
        return false;
    // Whole thousands only: 2999 bytes with 2 spots pass, 3000 with 2 do not.
    return static_cast<std::uint64_t>(length / 1000) > drunk_spots;
}

}  // namespace kelbrin
