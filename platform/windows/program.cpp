#include "platform/program.h"

#include "platform/windows/wide.h"

#include <algorithm>
#include <shellapi.h>

namespace kelbrin {

namespace {

// One argument of the command line as the C runtime splits it, and whether
// any of it was inside quotes (a quoted pattern is taken as it is).
struct Argument {
    std::wstring text;
    bool quoted = false;
};

// The command line split by the rules of CommandLineToArgvW: blanks
// between arguments, quotes around blanks, 2n backslashes before a quote
// give n and open or close, 2n + 1 give n and a quote.
std::vector<Argument> split_command_line(const wchar_t* line)
{
    std::vector<Argument> arguments;
    const wchar_t* p = line;
    while (*p) {
        while (*p == L' ' || *p == L'\t')
            ++p;
        if (!*p)
            break;
        Argument argument;
        bool in_quotes = false;
        while (*p && (in_quotes || (*p != L' ' && *p != L'\t'))) {
            std::size_t backslashes = 0;
            while (*p == L'\\') {
                ++backslashes;
                ++p;
            }
            if (*p == L'"') {
                argument.text.append(backslashes / 2, L'\\');
                if (backslashes % 2 == 1) {
                    argument.text += L'"';
                } else if (in_quotes && p[1] == L'"') {
                    argument.text += L'"';  // "" inside quotes: a quote
                    ++p;
                } else {
                    in_quotes = !in_quotes;
                    argument.quoted = true;
                }
                ++p;
            } else {
                argument.text.append(backslashes, L'\\');
                if (*p)
                    argument.text += *p++;
            }
        }
        arguments.push_back(std::move(argument));
    }
    return arguments;
}

bool has_wildcard(const std::wstring& text)
{
    const std::size_t name = text.find_last_of(L"\\/:") + 1;  // npos + 1 == 0
    return text.find_first_of(L"*?", name) != std::wstring::npos;
}

// The names a pattern's last component matches, in its folder, sorted, as
// the C runtime's wildcard expansion gives them (the folder as written);
// none: the pattern itself.
std::vector<std::string> expand(const Argument& argument)
{
    if (argument.quoted || !has_wildcard(argument.text))
        return {to_utf8(argument.text.c_str())};
    const std::size_t name = argument.text.find_last_of(L"\\/:") + 1;
    const std::wstring folder = argument.text.substr(0, name);
    std::vector<std::string> names;
    WIN32_FIND_DATAW found;
    const HANDLE search = FindFirstFileW(argument.text.c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring entry = found.cFileName;
            if (entry != L"." && entry != L"..")
                names.push_back(to_utf8((folder + entry).c_str()));
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    if (names.empty())
        return {to_utf8(argument.text.c_str())};
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace

// cmd.exe passes patterns such as *.mp3 as they are: the program expands
// them, as Unix shells do, unless they were quoted.
std::vector<std::string> program_arguments(int argc, char** argv)
{
    const std::vector<Argument> split = split_command_line(GetCommandLineW());
    if (split.empty())
        return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> arguments{to_utf8(split.front().text.c_str())};
    for (std::size_t i = 1; i < split.size(); ++i) {
        const std::vector<std::string> names = expand(split[i]);
        arguments.insert(arguments.end(), names.begin(), names.end());
    }
    SetConsoleOutputCP(CP_UTF8);
    return arguments;
}

}  // namespace kelbrin
