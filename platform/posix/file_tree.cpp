/*
 * Walks directories and opens, names and removes the files in them with the POSIX calls that take
 * a directory descriptor. open_directory looks up a path once; the descriptor it stores in a
 * Directory then serves the listing, status, opening, linking and removal functions, and
 * open_subdirectory derives the next Directory from it. The path kept beside the descriptor is
 * only carried along as text. Functions that return int give 0 or the errno value of the call that
 * failed, so errno is saved wherever a later call could change it.
 */
#include "platform/file_tree.h"

#include "platform/posix/status.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace kelbrin {

namespace {

constexpr std::int64_t billion = 1000000000;

int dir_fd(const Directory& directory)
{
    return static_cast<int>(directory.native());
}

std::string joined(const std::string& directory, const std::string& name)
{
    // "Music" and "a" give "Music/a"; "/" and "a" give "/a", without a doubled separator; an empty
    // directory gives the name alone.
    if (directory.empty() || directory.back() == '/')
        return directory + name;
    return directory + "/" + name;
}

timespec from_nanoseconds(std::int64_t count)
{
    timespec time{};
    time.tv_sec = static_cast<time_t>(count / billion);
    time.tv_nsec = static_cast<long>(count % billion);
    // Division rounds toward zero, but tv_nsec must lie in 0 to 999999999. A count of -1 gives 0 s
    // and -1 ns, which becomes -1 s and 999999999 ns.
    if (time.tv_nsec < 0) {  // before 1970
        time.tv_nsec += billion;
        time.tv_sec -= 1;
    }
    return time;
}

// Copies the open file into a new file at new_name, which must not exist,
// with the same mode; removes what it made when anything fails.
int copy_exclusive(int from, const Directory& directory, const std::string& new_name)
{
    struct stat info;
    if (::fstat(from, &info) != 0)
        return errno;
    // O_EXCL makes a taken name fail with EEXIST here, before the cleanup at the end can be
    // reached, so a file that was already there is not removed.
    const int to = ::openat(dir_fd(directory), new_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC,
                            info.st_mode & 07777);
    if (to < 0)
        return errno;
    int error = 0;
    // One buffer per thread keeps 128 KiB off the stack and lets copies run side by side without
    // sharing it.
    static thread_local unsigned char buffer[128 * 1024];
    for (;;) {
        const ssize_t got = ::read(from, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            error = got < 0 ? errno : 0;
            break;
        }
        // A write may take only part of the buffer: if 5000 of 8192 bytes go out, the next call
        // starts at buffer + 5000. EINTR leaves `done` as it was and the write is repeated.
        for (ssize_t done = 0; done < got && error == 0;) {
            const ssize_t put = ::write(to, buffer + done, static_cast<std::size_t>(got - done));
            if (put < 0 && errno != EINTR)
                error = errno;
            done += put > 0 ? put : 0;
        }
        if (error != 0)
            break;
    }
    // The sync comes before the close because it needs the descriptor, and because a write error
    // may show only now.
    if (error == 0 && ::fsync(to) != 0)
        error = errno;
    // The first error is the one reported. An interrupted close does not count, as the bytes were
    // synced just before.
    if (::close(to) != 0 && error == 0 && errno != EINTR)
        error = errno;
    if (error != 0)
        ::unlinkat(dir_fd(directory), new_name.c_str(), 0);
    return error;
}

int duplicate(int fd, OpenFile& file)
{
    // The copy gets number 3 or higher, so it cannot land on a standard stream's number even if
    // that stream is closed. It is not inherited across exec.
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (copy < 0)
        return errno;
    file = OpenFile(copy);
    return 0;
}

}  // namespace

// The source is left with a closed handle, so that its destructor does not close the descriptor
// that now belongs here.
Directory::Directory(Directory&& other) noexcept
    : handle_(std::exchange(other.handle_, OpenFile::closed)), path_(std::move(other.path_))
{
}

Directory& Directory::operator=(Directory&& other) noexcept
{
    // Without this test, assigning a directory to itself would close its own descriptor and then
    // keep the dead number.
    if (this != &other) {
        if (handle_ != OpenFile::closed)
            ::close(dir_fd(*this));
        handle_ = std::exchange(other.handle_, OpenFile::closed);
        path_ = std::move(other.path_);
    }
    return *this;
}

Directory::~Directory()
{
    if (handle_ != OpenFile::closed)
        ::close(dir_fd(*this));
}

int open_directory(const std::string& path, Directory& directory)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    // Resetting closes the descriptor held before. It happens only after the open succeeded, so a
    // failure leaves `directory` as it was.
    directory = Directory();
    directory.handle_ = fd;
    directory.path_ = path;
    return 0;
}

int open_subdirectory(const Directory& parent, const std::string& name, Directory& directory)
{
    const int fd = ::openat(dir_fd(parent), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return errno;
    // `parent` and `directory` must be different objects: this reset would empty the parent's path
    // before it is joined below.
    directory = Directory();
    directory.handle_ = fd;
    directory.path_ = joined(parent.path(), name);
    return 0;
}

int status_of(const Directory& directory, FileStatus& status)
{
    struct stat info;
    if (::fstat(dir_fd(directory), &info) != 0)
        return errno;
    status = posix::status_from(info);
    return 0;
}

int list_directory(const Directory& directory, std::vector<DirectoryEntry>& entries)
{
    entries.clear();
    // readdir needs a DIR of its own, which takes over the descriptor it
    // is given: a duplicate, so that the directory stays open as it was.
    const int copy = ::fcntl(dir_fd(directory), F_DUPFD_CLOEXEC, 3);
    if (copy < 0)
        return errno;
    DIR* stream = ::fdopendir(copy);
    if (!stream) {
        const int error = errno;
        ::close(copy);
        return error;
    }
    int error = 0;
    for (;;) {
        // readdir returns null both at the end and on failure. Only errno tells them apart, so it
        // must be zero before each call.
        errno = 0;
        const dirent* entry = ::readdir(stream);
        if (!entry) {
            error = errno;
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat info;
        if (::fstatat(copy, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)  // gone meanwhile: left out
                continue;
            error = errno;
            break;
        }
        entries.push_back({.name = name, .status = posix::status_from(info)});
    }
    ::closedir(stream);
    // After a failure `entries` still holds what was read before it, so the result must be checked
    // before the list is taken as whole.
    return error;
}

int status_of_entry(const Directory& directory, const std::string& name, FileStatus& status)
{
    struct stat info;
    if (::fstatat(dir_fd(directory), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    status = posix::status_from(info);
    return 0;
}

int status_of_link_target(const Directory& directory, const std::string& name, FileStatus& status)
{
    struct stat info;
    // With no flags the link is followed, so a dangling one fails with ENOENT.
    if (::fstatat(dir_fd(directory), name.c_str(), &info, 0) != 0)
        return errno;
    status = posix::status_from(info);
    return 0;
}

int open_entry_for_reading(const Directory& directory, const std::string& name, OpenFile& file, FileStatus& status)
{
    const int fd = ::openat(dir_fd(directory), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return errno;
    // `file` owns the descriptor from here on, so the failures below return without closing it.
    file = OpenFile(fd);
    struct stat info;
    if (::fstat(fd, &info) != 0)
        return errno;
    status = posix::status_from(info);
    // Reads of a regular file never wait, whatever the flag says: only
    // what else took its place needs its reads made blocking again.
    if (status.kind == FileKind::regular)
        return 0;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return errno;
    return 0;
}

int make_subdirectory(const Directory& parent, const std::string& name)
{
    if (::mkdirat(dir_fd(parent), name.c_str(), 0777) == 0)
        return 0;
    // mkdirat says EEXIST for whatever holds the name, so the entry is looked at: a directory
    // counts as success, while a file or a link gets EEXIST back. The lookup may change errno,
    // hence the copy.
    const int error = errno;
    struct stat info;
    if (error == EEXIST && ::fstatat(dir_fd(parent), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(info.st_mode))
        return 0;
    return error;
}

std::size_t longest_name_in(const Directory& directory)
{
    const long longest = ::fpathconf(dir_fd(directory), _PC_NAME_MAX);
    // fpathconf gives -1 both on failure and when there is no fixed limit; NAME_MAX stands in for
    // either.
    return longest > 0 ? static_cast<std::size_t>(longest) : NAME_MAX;
}

bool is_append_only([[maybe_unused]] const Directory& directory)
{
#if defined(STATX_ATTR_APPEND)
    struct statx info {};
    // The empty path with AT_EMPTY_PATH asks about the descriptor itself. The mask says which
    // attributes the file system reports, so an unsupported one reads as false.
    return ::statx(dir_fd(directory), "", AT_EMPTY_PATH, 0, &info) == 0 &&
           (info.stx_attributes_mask & info.stx_attributes & STATX_ATTR_APPEND) != 0;
#elif defined(UF_APPEND)
    struct stat info {};
    return ::fstat(dir_fd(directory), &info) == 0 && (info.st_flags & (UF_APPEND | SF_APPEND)) != 0;
#else
    return false;
#endif
}

void sync_directory(const Directory& directory)
{
    ::fsync(dir_fd(directory));
}

int times_of(const OpenFile& file, FileTimes& times)
{
    struct stat info;
    if (::fstat(static_cast<int>(file.native()), &info) != 0)
        return errno;
#ifdef __APPLE__
    times = {posix::nanoseconds(info.st_atimespec), posix::nanoseconds(info.st_mtimespec)};
#else
    times = {posix::nanoseconds(info.st_atim), posix::nanoseconds(info.st_mtim)};
#endif
    return 0;
}

int set_times(OpenFile& file, const FileTimes& times)
{
    // futimens expects the access time first, then the modification time.
    const timespec both[2] = {from_nanoseconds(times.access), from_nanoseconds(times.modification)};
    return ::futimens(static_cast<int>(file.native()), both) == 0 ? 0 : errno;
}

int add_name_exclusive(const Directory& directory, const std::string& name, const std::string& new_name)
{
    // A taken name fails with EEXIST, which is not among the errors below that lead to a copy, so
    // it goes straight back to the caller.
    if (::linkat(dir_fd(directory), name.c_str(), dir_fd(directory), new_name.c_str(), 0) == 0)
        return 0;
    const int error = errno;
    // File systems without hard links (FAT, some network ones) get a copy.
    if (error != EPERM && error != EXDEV && error != EMLINK && error != ENOTSUP && error != EOPNOTSUPP &&
        error != ENOSYS)
        return error;
    // A link or a FIFO may have taken the name meanwhile: the first is refused, the second does
    // not make the open wait.
    const int from = ::openat(dir_fd(directory), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (from < 0)
        return errno;
    const int copy_error = copy_exclusive(from, directory, new_name);
    ::close(from);
    return copy_error;
}

int remove_entry(const Directory& directory, const std::string& name)
{
    // Without AT_REMOVEDIR this removes files and links but fails on a directory.
    return ::unlinkat(dir_fd(directory), name.c_str(), 0) == 0 ? 0 : errno;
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

bool standard_input_is_terminal()
{
    return ::isatty(STDIN_FILENO);
}

}  // namespace kelbrin
