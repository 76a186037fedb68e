/*
 * Converts strings between UTF-8 and UTF-16 with the Windows conversion calls, each run twice,
 * first to measure and then to fill, and turns a stored integer back into a HANDLE.
 */
#pragma once
// UTF-8 inside the program, UTF-16 at the Windows API.

#include <string>
#include <windows.h>

namespace kelbrin {

inline std::wstring to_wide(const std::string& text)
{
    // The API fails on a length of 0, so empty text returns before the calls.
    if (text.empty())
        return {};
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

inline std::string to_utf8(const wchar_t* wide, int length = -1)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return {};
    std::string text(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, length, text.data(), size, nullptr, nullptr);
    // "ab" measures 3 here.
    if (length < 0)
        text.pop_back();  // the terminating NUL
    return text;
}

inline HANDLE handle_of(std::intptr_t native)
{
    return reinterpret_cast<HANDLE>(native);
}

}  // namespace kelbrin
