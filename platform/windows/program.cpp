#include "platform/program.h"

#include "wide.h"

#include <shellapi.h>

namespace kelbrin {

std::vector<std::string> program_arguments(int argc, char** argv)
{
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide)
        return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> arguments;
    for (int i = 0; i < count; ++i)
        arguments.push_back(to_utf8(wide[i]));
    LocalFree(wide);
    SetConsoleOutputCP(CP_UTF8);
    return arguments;
}

}  // namespace kelbrin
