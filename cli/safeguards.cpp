#include "safeguards.h"

#include <sys/stat.h>
#include <unistd.h>

namespace kelbrin {

bool file_exists(const std::string& path)
{
    struct stat status;
    return ::lstat(path.c_str(), &status) == 0;
}

std::int64_t file_length(int fd)
{
    const off_t position = ::lseek(fd, 0, SEEK_CUR);
    if (position < 0)
        return -1;
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (::lseek(fd, position, SEEK_SET) < 0 || end < 0)
        return -1;
    return end;
}

bool looks_uncooked(std::int64_t length, std::uint64_t drunk_spots)
{
    if (length < 0)
        return false;
    return static_cast<std::uint64_t>(length / 1000) > drunk_spots;
}

}  // namespace kelbrin
