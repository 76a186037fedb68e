/*
 * Answers questions about errno values and supplies the errno codes that callers report
 * themselves, so the constants are named here and not where failures are handled; each function is
 * a plain lookup.
 */
#include "platform/system_error.h"

#include <cerrno>
#include <cstring>

namespace kelbrin {

std::string error_text(int error)
{
    return std::strerror(error);
}

bool is_name_taken(int error)
{
    return error == EEXIST;
}

int directory_error()
{
    return EISDIR;
}

int not_a_directory_error()
{
    return ENOTDIR;
}

int missing_file_error()
{
    return ENOENT;
}

bool is_missing_file(int error)
{
    return error == ENOENT;
}

bool is_access_denied(int error)
{
    return error == EACCES || error == EPERM || error == EROFS;
}

int name_too_long_error()
{
    return ENAMETOOLONG;
}

int not_permitted_error()
{
    return EPERM;
}

}  // namespace kelbrin
