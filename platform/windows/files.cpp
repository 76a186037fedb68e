/*
 * Puts Win32 file handles behind OpenFile and answers questions about paths and open files. The
 * open functions hand a fresh handle to an OpenFile, which owns it until it is closed, moved from
 * or destroyed; the value closed marks an object that owns none. Statuses from an open file and
 * from a path both go through status_from. Failures come back as GetLastError() codes, which have
 * to be read before another system call can replace them.
 */
#include "platform/files.h"

#include "platform/windows/wide.h"

#include <algorithm>
#include <utility>

namespace kelbrin {

namespace {

// ReadFile and WriteFile take 32-bit sizes.
constexpr std::size_t largest_transfer = 1u << 30;

int last_error()
{
    return static_cast<int>(GetLastError());
}

int status_from(HANDLE handle, bool link_itself, FileStatus& status)
{
    status = FileStatus{};
    // Pipes and consoles have no file information to ask for, so they are reported as other, with
    // the remaining fields at their defaults, and this is not an error.
    if (GetFileType(handle) != FILE_TYPE_DISK) {
        status.kind = FileKind::other;
        return 0;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle, &info))
        return last_error();
    // Volume serial number and file index together identify the file itself, so two hard links to
    // one file get the same identity.
    status.identity = {info.dwVolumeSerialNumber,
                       (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
    status.links = info.nNumberOfLinks;
    status.modified = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                                info.ftLastWriteTime.dwLowDateTime);
    // The link test comes first because a link to a directory has both attributes. Only regular
    // files get a size; for the other kinds it keeps its default.
    if (link_itself && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        status.kind = FileKind::symbolic_link;
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        status.kind = FileKind::directory;
    else {
        status.kind = FileKind::regular;
        status.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) |
                                                info.nFileSizeLow);
    }
    return 0;
}

}  // namespace

OpenFile::OpenFile(OpenFile&& other) noexcept : handle_(std::exchange(other.handle_, closed)) {}

OpenFile& OpenFile::operator=(OpenFile&& other) noexcept
{
    // Without this check a self-assignment would close the very handle it is about to keep.
    if (this != &other) {
        if (handle_ != closed)
            CloseHandle(handle_of(handle_));
        handle_ = std::exchange(other.handle_, closed);
    }
    return *this;
}

// A failure to close is lost here; a caller that has to know whether closing worked calls close()
// first.
OpenFile::~OpenFile()
{
    if (handle_ != closed)
        CloseHandle(handle_of(handle_));
}

ReadResult OpenFile::read(unsigned char* data, std::size_t capacity)
{
    DWORD got = 0;
    // One call may deliver less than was asked for. The limit is applied before the cast: a
    // capacity of 4 GiB would otherwise become 0 as a DWORD, and the empty read would look like
    // the end of the input.
    if (!ReadFile(handle_of(handle_), data, static_cast<DWORD>(std::min(capacity, largest_transfer)), &got, nullptr)) {
        const DWORD error = GetLastError();
        // The writer of a pipe has closed it: the end of the input.
        if (error == ERROR_BROKEN_PIPE || error == ERROR_HANDLE_EOF)
            return {};
        return {.error = static_cast<int>(error)};
    }
    return {.size = got};
}

int OpenFile::write_all(const unsigned char* data, std::size_t size)
{
    // Each round moves on by what was really written, so short writes are continued. With full
    // writes, 2.5 GiB go out as 1, 1 and 0.5 GiB; a size of 0 writes nothing and succeeds.
    while (size > 0) {
        DWORD put = 0;
        if (!WriteFile(handle_of(handle_), data, static_cast<DWORD>(std::min(size, largest_transfer)), &put, nullptr))
            return last_error();
        data += put;
        size -= put;
    }
    return 0;
}

// Windows has no gathered write for ordinary (buffered) files: two writes.
int OpenFile::write_all(std::span<const unsigned char> first, std::span<const unsigned char> second)
{
    return ByteSink::write_all(first, second);
}

// A positioned write moves a synchronous handle's file pointer: it is put back.
int OpenFile::write_at(std::uint64_t offset, const unsigned char* data, std::size_t size)
{
    const HANDLE handle = handle_of(handle_);
    LARGE_INTEGER next{};
    // Moving by zero from the current position changes nothing and stores that position in next.
    if (!SetFilePointerEx(handle, LARGE_INTEGER{}, &next, FILE_CURRENT))
        return last_error();
    while (size > 0) {
        OVERLAPPED at{};
        // The offset is passed in two halves: 4294967301 becomes OffsetHigh 1 and Offset 5. It is
        // set anew each round, since offset grows with every write.
        at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD put = 0;
        if (!WriteFile(handle, data, static_cast<DWORD>(std::min(size, largest_transfer)), &put, &at))
            return last_error();
        data += put;
        size -= put;
        offset += put;
    }
    return SetFilePointerEx(handle, next, nullptr, FILE_BEGIN) ? 0 : last_error();
}

int OpenFile::truncate(std::uint64_t size)
{
    const HANDLE handle = handle_of(handle_);
    LARGE_INTEGER length{};
    length.QuadPart = static_cast<LONGLONG>(size);
    // SetEndOfFile cuts or extends the file at its pointer, so the pointer has to be moved first.
    // It stays there, and the next ordinary write continues from the new end.
    if (!SetFilePointerEx(handle, length, nullptr, FILE_BEGIN) || !SetEndOfFile(handle))
        return last_error();
    return 0;
}

int OpenFile::sync()
{
    return FlushFileBuffers(handle_of(handle_)) ? 0 : last_error();
}

int OpenFile::close()
{
    // The member is cleared before the handle is closed, so the destructor cannot close it again
    // even if CloseHandle fails. Calling close() a second time does nothing and returns 0.
    const NativeFile handle = std::exchange(handle_, closed);
    if (handle != closed && !CloseHandle(handle_of(handle)))
        return last_error();
    return 0;
}

// Links are followed. All three kinds of sharing are granted, so other programs can go on writing,
// renaming or deleting the file while it is open here.
int open_for_reading(const std::string& path, OpenFile& file)
{
    // Backup semantics let a directory be opened too, so that it is
    // reported as one rather than as a file that cannot be found.
    const HANDLE handle = CreateFileW(to_wide(path).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return last_error();
    file = OpenFile(reinterpret_cast<NativeFile>(handle));
    return 0;
}

// A file met in a walk, by path: never through a link (its status then
// says it is one), used by open_entry_for_reading.
int open_walked_for_reading(const std::string& path, OpenFile& file, FileStatus& status)
{
    // The link itself, never what it points to: its status then says so.
    const HANDLE handle =
        CreateFileW(to_wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING,
                    FILE_FLAG_SEQUENTIAL_SCAN | FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return last_error();
    file = OpenFile(reinterpret_cast<NativeFile>(handle));
    return status_of(file, status);
}

int status_of(const OpenFile& file, FileStatus& status)
{
    return status_from(handle_of(file.native()), false, status);
}

int status_of_path(const std::string& path, bool follow_links, FileStatus& status)
{
    // No access asked for: only the file's attributes are read.
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow_links ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    const HANDLE handle = CreateFileW(to_wide(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, flags, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return last_error();
    // Asks for link kinds exactly when the link itself was opened; a followed link is described by
    // its target. The error is kept in a variable because CloseHandle could change the system's
    // code.
    const int error = status_from(handle, !follow_links, status);
    CloseHandle(handle);
    return error;
}

bool path_exists(const std::string& path)
{
    if (GetFileAttributesW(to_wide(path).c_str()) != INVALID_FILE_ATTRIBUTES)
        return true;
    // Only errors meaning that nothing can be there give false. Any other failure, such as access
    // denied, counts as existing, so a caller does not take the name for free.
    const DWORD error = GetLastError();
    return error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND && error != ERROR_INVALID_NAME &&
           error != ERROR_BAD_NETPATH;
}

// Gives -1 for pipes, consoles and failed queries, which keeps an unknown length apart from the 0
// of an empty file.
std::int64_t length_of(const OpenFile& file)
{
    const HANDLE handle = handle_of(file.native());
    LARGE_INTEGER size;
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileSizeEx(handle, &size))
        return -1;
    return size.QuadPart;
}

std::size_t longest_name_in(const std::string&)
{
    return 255;  // NTFS, FAT32 with long names, exFAT
}

std::size_t longest_path()
{
    return 32767;  // with the \\?\ prefix; shorter paths are the system's to refuse
}

bool is_append_only_directory(const std::string&)
{
    return false;
}

bool standard_error_is_terminal()
{
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

}  // namespace kelbrin
