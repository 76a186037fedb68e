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

}  // namespace kelbrin
