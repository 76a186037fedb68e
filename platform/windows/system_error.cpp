/*
 * Turns Windows error codes into messages and sorts them into the kinds of failure that callers
 * ask about. error_text uses fixed words for common codes and asks the system for the rest. The
 * predicates group codes that mean the same to a caller, and the functions without arguments
 * supply codes that can be passed back to error_text.
 */
#include "platform/system_error.h"

#include "platform/windows/wide.h"

namespace kelbrin {

namespace {

// "An operation is not supported on a directory" (not in every SDK's headers).
constexpr DWORD directory_not_supported = 336;

}  // namespace

std::string error_text(int error)
{
    // The common failures in the same words as on other systems, and one
    // that only Windows has in words a user can act on.
    switch (static_cast<DWORD>(error)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return "No such file or directory";
    case ERROR_ACCESS_DENIED: return "Permission denied";
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return "File exists";
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return "No space left on device";
    case directory_not_supported: return "Is a directory";
    case ERROR_DIRECTORY: return "Not a directory";
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return "The file is in use by another program; close it there and try again";
    default: break;
    }
    wchar_t* text = nullptr;
    // The system allocates the buffer and stores its address through the cast pointer, so it has
    // to be released with LocalFree. On failure the length is 0 and text stays null, which
    // LocalFree accepts.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message = length > 0 ? to_utf8(text, static_cast<int>(length)) : std::string();
    LocalFree(text);
    // System messages end in a full stop and a line break: "The handle is invalid.\r\n" is cut to
    // "The handle is invalid", which fits inside a longer message.
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' ' ||
                                message.back() == '.'))
        message.pop_back();
    // For a code the system has no text for, the number itself is shown, as unsigned: -1 would
    // read 4294967295.
    if (message.empty())
        message = "Windows error " + std::to_string(static_cast<DWORD>(error));
    return message;
}

bool is_name_taken(int error)
{
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
}

int directory_error()
{
    return directory_not_supported;
}

int not_a_directory_error()
{
    return ERROR_DIRECTORY;
}

int missing_file_error()
{
    return ERROR_FILE_NOT_FOUND;
}

bool is_missing_file(int error)
{
    // Windows tells a missing file from a missing folder on the way to it; both count here.
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool is_access_denied(int error)
{
    return error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT;
}

int name_too_long_error()
{
    return ERROR_FILENAME_EXCED_RANGE;
}

int not_permitted_error()
{
    // This code also satisfies is_access_denied, and error_text words it as "Permission denied".
    return ERROR_ACCESS_DENIED;
}

}  // namespace kelbrin
