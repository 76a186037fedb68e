/*
 * Walks and changes directories through Win32 calls that take whole paths. A Directory is filled
 * by open_directory or open_subdirectory, which check the attributes and store the path; later
 * calls join an entry's name to that path and convert the result to wide text. No handle to the
 * directory is opened here, so each call looks the path up afresh. Failures are returned as
 * GetLastError() codes, with 0 for success.
 */
#include "platform/file_tree.h"

#include "platform/windows/wide.h"

#include <utility>

namespace kelbrin {

namespace {

int last_error()
{
    return static_cast<int>(GetLastError());
}

// Joins the two 32-bit halves into one count: high 1 and low 5 give 4294967301. The high half is
// widened before the shift, because shifting a 32-bit value by 32 is undefined.
std::int64_t ticks(const FILETIME& time)
{
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

// The reverse of ticks(): the low 32 bits go to the first field and the rest to the second, so a
// time read by times_of goes back unchanged through set_times.
FILETIME from_ticks(std::int64_t count)
{
    const auto value = static_cast<std::uint64_t>(count);
    return {static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
}

}  // namespace

int open_walked_for_reading(const std::string& path, OpenFile& file, FileStatus& status);  // files.cpp

namespace {

std::string in(const Directory& directory, const std::string& name)
{
    const std::string& path = directory.path();
    // A path already ending in a separator gets no second one: "C:\" and "a" give "C:\a". After a
    // bare "C:" a backslash would change the meaning from the drive's current folder to its root.
    if (!path.empty() && (path.back() == '\\' || path.back() == '/' || path.back() == ':'))
        return path + name;
    return path + "\\" + name;
}

// The OpenFile owns a copy of the standard handle, so closing it leaves the process's own handle
// open.
int duplicate(DWORD which, OpenFile& file)
{
    HANDLE copy = nullptr;
    const HANDLE process = GetCurrentProcess();
    if (!DuplicateHandle(process, GetStdHandle(which), process, &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return last_error();
    file = OpenFile(reinterpret_cast<NativeFile>(copy));
    return 0;
}

}  // namespace

// Windows' file API takes paths only: a Directory holds its path, and each
// call below joins the name to it.
Directory::Directory(Directory&& other) noexcept
    : handle_(std::exchange(other.handle_, OpenFile::closed)), path_(std::move(other.path_))
{
}

Directory& Directory::operator=(Directory&& other) noexcept
{
    handle_ = std::exchange(other.handle_, OpenFile::closed);
    path_ = std::move(other.path_);
    return *this;
}

Directory::~Directory() = default;

// A link to a directory is accepted here, since the reparse attribute is not tested as it is in
// open_subdirectory.
int open_directory(const std::string& path, Directory& directory)
{
    const DWORD attributes = GetFileAttributesW(to_wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return last_error();
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return ERROR_DIRECTORY;
    // The caller's object is replaced only after the checks have passed; on failure it keeps its
    // former value.
    directory = Directory();
    directory.path_ = path;
    return 0;
}

int open_subdirectory(const Directory& parent, const std::string& name, Directory& directory)
{
    const std::string path = in(parent, name);
    const DWORD attributes = GetFileAttributesW(to_wide(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return last_error();
    // Tested before the directory attribute, because a junction or directory link carries both.
    // Without this a walk could leave its tree or go round in a loop.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return ERROR_CANT_ACCESS_FILE;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return ERROR_DIRECTORY;
    directory = Directory();
    directory.path_ = path;
    return 0;
}

int status_of(const Directory& directory, FileStatus& status)
{
    return status_of_path(directory.path(), true, status);
}

int list_directory(const Directory& directory, std::vector<DirectoryEntry>& entries)
{
    entries.clear();
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(to_wide(directory.path() + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return last_error();
    int error = 0;
    // FindFirstFileW has already delivered the first entry, so the body runs before FindNextFileW
    // is asked for another. A continue also goes to that call, so the search still advances.
    do {
        const std::string name = to_utf8(found.cFileName);
        // Every ordinary folder lists itself and its parent; a recursive walk that took them as
        // children would not end.
        if (name == "." || name == "..")
            continue;
        DirectoryEntry entry{.name = name};
        if (status_of_path(in(directory, name), false, entry.status) != 0) {
            // Opened by someone else without sharing, say: what the listing says.
            entry.status = FileStatus{};
            if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
                entry.status.kind = FileKind::symbolic_link;
            else if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                entry.status.kind = FileKind::directory;
            else {
                entry.status.kind = FileKind::regular;
                entry.status.size = static_cast<std::int64_t>(
                    (static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) | found.nFileSizeLow);
            }
        }
        entries.push_back(std::move(entry));
    } while (FindNextFileW(search, &found));
    // The loop ends on failure as well as at the end of the listing, and only the error code tells
    // them apart. It is read before FindClose, which could replace it; entries gathered so far
    // stay in the vector.
    if (GetLastError() != ERROR_NO_MORE_FILES)
        error = last_error();
    FindClose(search);
    return error;
}

int status_of_entry(const Directory& directory, const std::string& name, FileStatus& status)
{
    return status_of_path(in(directory, name), false, status);
}

int status_of_link_target(const Directory& directory, const std::string& name, FileStatus& status)
{
    return status_of_path(in(directory, name), true, status);
}

int open_entry_for_reading(const Directory& directory, const std::string& name, OpenFile& file, FileStatus& status)
{
    return open_walked_for_reading(in(directory, name), file, status);
}

int make_subdirectory(const Directory& parent, const std::string& name)
{
    const std::string path = in(parent, name);
    if (CreateDirectoryW(to_wide(path).c_str(), nullptr))
        return 0;
    // Saved before GetFileAttributesW can overwrite it. A real directory already there counts as
    // success, while a file or a link of that name gives the original error.
    const int error = last_error();
    const DWORD attributes = GetFileAttributesW(to_wide(path).c_str());
    if (error == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        return 0;
    return error;
}

std::size_t longest_name_in(const Directory&)
{
    return 255;
}

bool is_append_only(const Directory&)
{
    return false;
}

void sync_directory(const Directory&) {}

int times_of(const OpenFile& file, FileTimes& times)
{
    FILETIME access, modification;
    // The null stands for the creation time, which is neither read here nor changed by set_times.
    if (!GetFileTime(handle_of(file.native()), nullptr, &access, &modification))
        return last_error();
    times = {ticks(access), ticks(modification)};
    return 0;
}

int set_times(OpenFile& file, const FileTimes& times)
{
    const FILETIME access = from_ticks(times.access);
    const FILETIME modification = from_ticks(times.modification);
    return SetFileTime(handle_of(file.native()), nullptr, &access, &modification) ? 0 : last_error();
}

// Gives the file a second name without ever replacing an existing one: CreateHardLinkW refuses a
// taken name, and so does CopyFileW when its last argument is TRUE.
int add_name_exclusive(const Directory& directory, const std::string& name, const std::string& new_name)
{
    const std::wstring from = to_wide(in(directory, name));
    const std::wstring to = to_wide(in(directory, new_name));
    if (CreateHardLinkW(to.c_str(), from.c_str(), nullptr))
        return 0;
    const int error = last_error();
    // A copy would not help with a taken name, and a refusal of access is reported as it is; other
    // errors lead to the copy.
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS || error == ERROR_ACCESS_DENIED)
        return error;
    // FAT and some network drives have no hard links: a copy, then.
    if (!CopyFileW(from.c_str(), to.c_str(), TRUE))
        return last_error();
    // FlushFileBuffers needs a handle with write access, so the finished copy is opened again just
    // to force its data to disk.
    const HANDLE copy = CreateFileW(to.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (copy == INVALID_HANDLE_VALUE || !FlushFileBuffers(copy)) {
        // The code is taken before CloseHandle and DeleteFileW can change it. The copy is then
        // deleted, so that the new name does not stand for data that may not be on disk.
        const int flush_error = last_error();
        if (copy != INVALID_HANDLE_VALUE)
            CloseHandle(copy);
        DeleteFileW(to.c_str());
        return flush_error;
    }
    CloseHandle(copy);
    return 0;
}

int remove_entry(const Directory& directory, const std::string& name)
{
    return DeleteFileW(to_wide(in(directory, name)).c_str()) ? 0 : last_error();
}

int open_standard_input(OpenFile& file)
{
    return duplicate(STD_INPUT_HANDLE, file);
}

int open_standard_output(OpenFile& file)
{
    return duplicate(STD_OUTPUT_HANDLE, file);
}

bool standard_output_is_terminal()
{
    DWORD mode = 0;
    // GetConsoleMode succeeds only for a console handle, so output redirected to a file or a pipe
    // gives false.
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

bool standard_input_is_terminal()
{
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

}  // namespace kelbrin
