/*
 * Wraps POSIX descriptor calls in an owner that closes its descriptor once, and answers questions
 * about files and paths. open_for_reading hands a new descriptor to an OpenFile, whose reads and
 * sequential writes then share the kernel's file offset. Operations returning int give 0 or the
 * errno, while the yes-or-no queries turn a failed call into false.
 */
#include "platform/files.h"

#include "platform/posix/status.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <utility>

namespace kelbrin {

namespace {

int descriptor(NativeFile handle)
{
    return static_cast<int>(handle);
}

}  // namespace

OpenFile::OpenFile(OpenFile&& other) noexcept : handle_(std::exchange(other.handle_, closed)) {}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept
{
    if (this != &other) {
        // Without this close, the descriptor held so far would leak when its number is
        // overwritten.
        if (handle_ != closed)
            ::close(descriptor(handle_));
        handle_ = std::exchange(other.handle_, closed);
    }
    return *this;
}

OpenFile::~OpenFile()
{
    if (handle_ != closed)
        ::close(descriptor(handle_));
}

// Makes one successful read at most, so the size may fall short of capacity; size 0 for a nonzero
// capacity means end of file.
ReadResult OpenFile::read(unsigned char* data, std::size_t capacity)
{
    ssize_t got;
    do {
        got = ::read(descriptor(handle_), data, capacity);
    } while (got < 0 && errno == EINTR);
    if (got < 0)
        return {.error = errno};
    return {.size = static_cast<std::size_t>(got)};
}

int OpenFile::write_all(const unsigned char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t put = ::write(descriptor(handle_), data, size);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        // A write may take only part of the data, so the loop goes on with the rest.
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return 0;
}

int OpenFile::write_at(std::uint64_t offset, const unsigned char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t put = ::pwrite(descriptor(handle_), data, size, static_cast<off_t>(offset));
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        data += put;
        size -= static_cast<std::size_t>(put);
        // pwrite leaves the file offset alone, so the position must be advanced by hand after a
        // short write.
        offset += static_cast<std::uint64_t>(put);
    }
    return 0;
}

int OpenFile::truncate(std::uint64_t size)
{
    const auto length = static_cast<off_t>(size);
    while (::ftruncate(descriptor(handle_), length) != 0)
        if (errno != EINTR)
            return errno;
    // ftruncate does not move the file offset; without this seek, the next sequential write could
    // leave a gap or land before the new end.
    return ::lseek(descriptor(handle_), length, SEEK_SET) < 0 ? errno : 0;
}

int OpenFile::write_all(std::span<const unsigned char> first, std::span<const unsigned char> second)
{
    // With both spans empty this calls write_all with size 0, which returns 0 without a system
    // call.
    if (first.empty() || second.empty())
        return first.empty() ? write_all(second.data(), second.size()) : write_all(first.data(), first.size());
    iovec parts[2] = {{const_cast<unsigned char*>(first.data()), first.size()},
                      {const_cast<unsigned char*>(second.data()), second.size()}};
    iovec* part = parts;
    int count = 2;
    while (count > 0) {
        const ssize_t put = ::writev(descriptor(handle_), part, count);
        if (put < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        // A short write: go on after the last byte written.
        auto done = static_cast<std::size_t>(put);
        // With parts of 10 and 20 bytes and 14 written, the first part is skipped, done drops to
        // 4, and the second resumes at byte 4 with 16 left.
        while (count > 0 && done >= part->iov_len) {
            done -= part->iov_len;
            ++part;
            --count;
        }
        if (count > 0) {
            part->iov_base = static_cast<unsigned char*>(part->iov_base) + done;
            part->iov_len -= done;
        }
    }
    return 0;
}

int OpenFile::sync()
{
#ifdef KELBRIN_LINUX_EXTRAS
    return ::fdatasync(descriptor(handle_)) == 0 ? 0 : errno;
#else
    return ::fsync(descriptor(handle_)) == 0 ? 0 : errno;
#endif
}

int OpenFile::close()
{
    // Cleared before closing, so that the destructor cannot close the same number again, even
    // after an error.
    const NativeFile handle = std::exchange(handle_, closed);
    if (handle != closed && ::close(descriptor(handle)) != 0 && errno != EINTR)
        return errno;
    return 0;
}

int open_for_reading(const std::string& path, OpenFile& file)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    // The move assignment closes whatever file held before; when open fails, file is left
    // untouched.
    file = OpenFile(fd);
    return 0;
}

int status_of(const OpenFile& file, FileStatus& status)
{
    struct stat info;
    if (::fstat(descriptor(file.native()), &info) != 0)
        return errno;
    status = posix::status_from(info);
    return 0;
}

int status_of_path(const std::string& path, bool follow_links, FileStatus& status)
{
    struct stat info;
    if ((follow_links ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info)) != 0)
        return errno;
    status = posix::status_from(info);
    return 0;
}

// Uses lstat, so a dangling symbolic link counts as existing.
bool path_exists(const std::string& path)
{
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

std::int64_t length_of(const OpenFile& file)
{
    const int fd = descriptor(file.native());
    const off_t position = ::lseek(fd, 0, SEEK_CUR);
    if (position < 0)
        return -1;
    const off_t end = ::lseek(fd, 0, SEEK_END);
    // The old position is restored even if seeking to the end failed.
    if (::lseek(fd, position, SEEK_SET) < 0 || end < 0)
        return -1;
    return end;
}

std::size_t longest_name_in(const std::string& directory)
{
    const long longest = ::pathconf(directory.c_str(), _PC_NAME_MAX);
    // pathconf gives -1 both for an error and for no fixed limit; NAME_MAX stands in for either.
    return longest > 0 ? static_cast<std::size_t>(longest) : NAME_MAX;
}

std::size_t longest_path()
{
    return PATH_MAX - 1;  // PATH_MAX counts the terminating null
}

bool is_append_only_directory([[maybe_unused]] const std::string& directory)
{
#if defined(STATX_ATTR_APPEND)
    struct statx info {};
    // The mask tells whether the file system reports the attribute at all, so both bits must be
    // set.
    return ::statx(AT_FDCWD, directory.c_str(), 0, 0, &info) == 0 &&
           (info.stx_attributes_mask & info.stx_attributes & STATX_ATTR_APPEND) != 0;
#elif defined(UF_APPEND)
    struct stat info {};
    return ::stat(directory.c_str(), &info) == 0 && (info.st_flags & (UF_APPEND | SF_APPEND)) != 0;
#else
    return false;
#endif
}

bool standard_error_is_terminal()
{
    return ::isatty(STDERR_FILENO);
}

}  // namespace kelbrin
