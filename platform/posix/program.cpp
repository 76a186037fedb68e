/*
 * Copies the argc entries of argv, in order, into strings.
 */
#include "platform/program.h"

namespace kelbrin {

std::vector<std::string> program_arguments(int argc, char** argv)
{
    return std::vector<std::string>(argv, argv + argc);
}

}  // namespace kelbrin
