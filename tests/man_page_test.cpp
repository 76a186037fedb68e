// The manual page as a reader sees it (rendered by mandoc): its DIAGNOSTICS
// section must show the program's messages exactly as the program prints them.
#include "cli/messages.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace kelbrin {
namespace {

// Renders the manual page with mandoc, undoes its overstriking, cuts out one section and looks in
// it for each message as an unbroken run of lines. The page goes from rendered_man_page through
// section, which strips indentation, while lines_of splits each expected message into lines to
// match. If the pipe cannot be opened the text is empty, and the test then reports the section as
// not there.
std::string rendered_man_page()
{
    const std::string command = std::string("mandoc -T ascii '") + KELBRIN_MAN_PAGE + "'";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return "";
    std::string text;
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        text.append(buffer, got);
    pclose(pipe);
    // Bold and underlined letters come as "x\bx" and "_\bx": keep the letter.
    std::string plain;
    for (const char c : text) {
        // A backspace takes back the letter before it: "_\bx" goes from "_" to nothing to "x", and
        // "x\bx" ends as a single "x".
        if (c == '\b' && !plain.empty())
            plain.pop_back();
        else if (c != '\b')
            plain += c;
    }
    return plain;
}

// The lines of a section, without their indentation.
std::vector<std::string> section(const std::string& page, const std::string& heading)
{
    std::vector<std::string> lines;
    std::istringstream stream(page);
    bool inside = false;
    for (std::string line; std::getline(stream, line);) {
        if (!line.empty() && line[0] != ' ') {
            inside = line == heading;
            continue;
        }
        // On a blank line the search gives npos, which min turns into the line's length, so an
        // empty string is kept. Such a line inside a message on the page breaks the run.
        if (inside)
            lines.push_back(line.substr(std::min(line.find_first_not_of(' '), line.size())));
    }
    return lines;
}

std::vector<std::string> lines_of(const std::string& message)
{
    std::vector<std::string> lines;
    std::istringstream stream(message);
    for (std::string line; std::getline(stream, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

bool contains_in_a_row(const std::vector<std::string>& haystack, const std::vector<std::string>& needle)
{
    // The sum stands on the left because subtracting a longer needle from the haystack's size
    // would wrap around.
    for (std::size_t at = 0; at + needle.size() <= haystack.size(); ++at)
        if (std::equal(needle.begin(), needle.end(), haystack.begin() + static_cast<std::ptrdiff_t>(at)))
            return true;
    return false;
}

TEST(ManPage, DiagnosticsShowTheMessagesAsPrinted)
{
    if (std::system("command -v mandoc >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "mandoc not found (Debian: apt-get install mandoc)";
    const std::vector<std::string> diagnostics = section(rendered_man_page(), "DIAGNOSTICS");
    ASSERT_FALSE(diagnostics.empty()) << "no DIAGNOSTICS section";
    const std::string messages[] = {
        messages::not_cooked_warning,
        messages::missing_input,
        messages::no_overwrite,
        std::string("kelbrin: song.mp3: ") + std::strerror(ENOSPC),
        messages::out_of_memory,
        messages::terminal_output_refused,
    };
    for (const std::string& message : messages)
        EXPECT_TRUE(contains_in_a_row(diagnostics, lines_of(message))) << message;
}

}  // namespace
}  // namespace kelbrin
