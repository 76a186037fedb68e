#include "platform/file_tree.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelbrin {

namespace {

constexpr std::int64_t billion = 1000000000;

std::int64_t nanoseconds(const timespec& time)
{
    return static_cast<std::int64_t>(time.tv_sec) * billion + time.tv_nsec;
}

timespec from_nanoseconds(std::int64_t count)
{
    timespec time{};
    time.tv_sec = static_cast<time_t>(count / billion);
    time.tv_nsec = static_cast<long>(count % billion);
    if (time.tv_nsec < 0) {  // before 1970
        time.tv_nsec += billion;
        time.tv_sec -= 1;
    }
    return time;
}

// Copies the open file into a new file at new_name, which must not exist,
// with the same mode; removes what it made when anything fails.
int copy_exclusive(int from, const std::string& new_name)
{
    struct stat info;
    if (::fstat(from, &info) != 0)
        return errno;
    const int to = ::open(new_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, info.st_mode & 07777);
    if (to < 0)
        return errno;
    int error = 0;
    static thread_local unsigned char buffer[128 * 1024];
    for (;;) {
        const ssize_t got = ::read(from, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            error = got < 0 ? errno : 0;
            break;
        }
        for (ssize_t done = 0; done < got && error == 0;) {
            const ssize_t put = ::write(to, buffer + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno != EINTR)
                error = errno;
            done += put > 0 ? put : 0;
        }
        if (error != 0)
            break;
    }
    if (error == 0 && ::fsync(to) != 0)
        error = errno;
    if (::close(to) != 0 && error == 0 && errno != EINTR)
        error = errno;
    if (error != 0)
        ::unlink(new_name.c_str());
    return error;
}

int duplicate(int fd, OpenFile& file)
{
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0)
        return errno;
    file = OpenFile(copy);
    return 0;
}

}  // namespace

int list_directory(const std::string& path, std::vector<DirectoryEntry>& entries)
{
    entries.clear();
    DIR* directory = ::opendir(path.c_str());
    if (!directory)
        return errno;
    const int fd = ::dirfd(directory);
    int error = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(directory);
        if (!entry) {
            error = errno;
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        DirectoryEntry found{.name = name};
        struct stat info;
        if (::fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
            found.kind = S_ISREG(info.st_mode)   ? FileKind::regular
                         : S_ISDIR(info.st_mode) ? FileKind::directory
                         : S_ISLNK(info.st_mode) ? FileKind::symbolic_link
                                                 : FileKind::other;
            if (found.kind == FileKind::regular)
                found.size = info.st_size;
        } else if (errno != ENOENT) {  // gone meanwhile: left out
            error = errno;
            break;
        } else {
            continue;
        }
        entries.push_back(std::move(found));
    }
    ::closedir(directory);
    return error;
}

int make_directory(const std::string& path)
{
    if (::mkdir(path.c_str(), 0777) == 0)
        return 0;
    const int error = errno;
    struct stat info;
    if (error == EEXIST && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        return 0;
    return error;
}

int times_of(const OpenFile& file, FileTimes& times)
{
    struct stat info;
    if (::fstat(static_cast<int>(file.native()), &info) != 0)
        return errno;
#ifdef __APPLE__
    times = {nanoseconds(info.st_atimespec), nanoseconds(info.st_mtimespec)};
#else
    times = {nanoseconds(info.st_atim), nanoseconds(info.st_mtim)};
#endif
    return 0;
}

int set_times(const std::string& path, const FileTimes& times)
{
    const timespec both[2] = {from_nanoseconds(times.access), from_nanoseconds(times.modification)};
    return ::utimensat(AT_FDCWD, path.c_str(), both, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

int add_name_exclusive(const std::string& path, const std::string& new_name)
{
    if (::link(path.c_str(), new_name.c_str()) == 0)
        return 0;
    const int error = errno;
    // File systems without hard links (FAT, some network ones) get a copy.
    if (error != EPERM && error != EXDEV && error != EMLINK && error != ENOTSUP && error != EOPNOTSUPP &&
        error != ENOSYS)
        return error;
    const int from = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (from < 0)
        return errno;
    const int copy_error = copy_exclusive(from, new_name);
    ::close(from);
    return copy_error;
}

int remove_name(const std::string& path)
{
    return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

int open_standard_input(OpenFile& file)
{
    return duplicate(STDIN_FILENO, file);
}

int open_standard_output(OpenFile& file)
{
    return duplicate(STDOUT_FILENO, file);
}

bool standard_output_is_terminal()
{
    return ::isatty(STDOUT_FILENO);
}

}  // namespace kelbrin
