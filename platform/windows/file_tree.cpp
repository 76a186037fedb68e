#include "platform/file_tree.h"

#include "wide.h"

namespace kelbrin {

namespace {

int last_error()
{
    return static_cast<int>(GetLastError());
}

std::int64_t ticks(const FILETIME& time)
{
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
}

FILETIME from_ticks(std::int64_t count)
{
    const auto value = static_cast<std::uint64_t>(count);
    return {static_cast<DWORD>(value & 0xFFFFFFFFu), static_cast<DWORD>(value >> 32)};
}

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

int list_directory(const std::string& path, std::vector<DirectoryEntry>& entries)
{
    entries.clear();
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(to_wide(path + "\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE)
        return last_error();
    int error = 0;
    do {
        const std::string name = to_utf8(found.cFileName);
        if (name == "." || name == "..")
            continue;
        DirectoryEntry entry{.name = name};
        if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
            entry.kind = FileKind::symbolic_link;
        else if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
            entry.kind = FileKind::directory;
        else {
            entry.kind = FileKind::regular;
            entry.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) |
                                                   found.nFileSizeLow);
        }
        entries.push_back(std::move(entry));
    } while (FindNextFileW(search, &found));
    if (GetLastError() != ERROR_NO_MORE_FILES)
        error = last_error();
    FindClose(search);
    return error;
}

int make_directory(const std::string& path)
{
    if (CreateDirectoryW(to_wide(path).c_str(), nullptr))
        return 0;
    const int error = last_error();
    const DWORD attributes = GetFileAttributesW(to_wide(path).c_str());
    if (error == ERROR_ALREADY_EXISTS && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return 0;
    return error;
}

int times_of(const OpenFile& file, FileTimes& times)
{
    FILETIME access, modification;
    if (!GetFileTime(handle_of(file.native()), nullptr, &access, &modification))
        return last_error();
    times = {ticks(access), ticks(modification)};
    return 0;
}

int set_times(const std::string& path, const FileTimes& times)
{
    const HANDLE handle = CreateFileW(to_wide(path).c_str(), FILE_WRITE_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return last_error();
    const FILETIME access = from_ticks(times.access);
    const FILETIME modification = from_ticks(times.modification);
    const int error = SetFileTime(handle, nullptr, &access, &modification) ? 0 : last_error();
    CloseHandle(handle);
    return error;
}

int add_name_exclusive(const std::string& path, const std::string& new_name)
{
    const std::wstring from = to_wide(path);
    const std::wstring to = to_wide(new_name);
    if (CreateHardLinkW(to.c_str(), from.c_str(), nullptr))
        return 0;
    const int error = last_error();
    if (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS || error == ERROR_ACCESS_DENIED)
        return error;
    // FAT and some network drives have no hard links: a copy, then.
    if (!CopyFileW(from.c_str(), to.c_str(), TRUE))
        return last_error();
    const HANDLE copy = CreateFileW(to.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (copy == INVALID_HANDLE_VALUE || !FlushFileBuffers(copy)) {
        const int flush_error = last_error();
        if (copy != INVALID_HANDLE_VALUE)
            CloseHandle(copy);
        DeleteFileW(to.c_str());
        return flush_error;
    }
    CloseHandle(copy);
    return 0;
}

int remove_name(const std::string& path)
{
    return DeleteFileW(to_wide(path).c_str()) ? 0 : last_error();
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
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

}  // namespace kelbrin
