#include "safeguards.h"


namespace kelbrin {

bool file_exists(const std::string& path)
{
    return path_exists(path);
}

std::int64_t file_length(const OpenFile& file)
{
    return length_of(file);
}

bool looks_uncooked(std::int64_t length, std::uint64_t drunk_spots)
{
    if (length < 0)
        return false;
    return static_cast<std::uint64_t>(length / 1000) > drunk_spots;
}

}  // namespace kelbrin
