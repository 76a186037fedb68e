#pragma once
// What the POSIX files of the platform layer share: a file's status from
// the system's own record of it.

#include "platform/files.h"

#include <sys/stat.h>
#include <unistd.h>

namespace kelbrin::posix {

inline std::int64_t nanoseconds(const timespec& time)
{
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

inline FileStatus status_from(const struct stat& info)
{
    FileStatus status;
    status.kind = S_ISREG(info.st_mode)   ? FileKind::regular
                  : S_ISDIR(info.st_mode) ? FileKind::directory
                  : S_ISLNK(info.st_mode) ? FileKind::symbolic_link
                                          : FileKind::other;
    if (status.kind == FileKind::regular)
        status.size = info.st_size;
    status.identity = {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
    status.links = static_cast<std::uint64_t>(info.st_nlink);
    status.permissions = static_cast<unsigned>(info.st_mode & 07777);
#ifdef __APPLE__
    status.modified = nanoseconds(info.st_mtimespec);
    status.changed = nanoseconds(info.st_ctimespec);
#else
    status.modified = nanoseconds(info.st_mtim);
    status.changed = nanoseconds(info.st_ctim);
#endif
    // Only root gives a file to someone else.
    status.owner_can_be_kept = info.st_uid == ::geteuid() || ::geteuid() == 0;
    return status;
}

}  // namespace kelbrin::posix
