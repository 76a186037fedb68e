#pragma once
// What the tests expect the program to print, and how they cook data.

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace kelbrin::testing_support {

inline const std::string missing_input_message = "Whoops! Can't find the input file.  Check the commandline.\n";

inline const std::string no_overwrite_message =
    "At this time, Kelbrin does not allow overwriting.\nTry a different outfile.\n"
    "Next release will have a commandline toggle for this.\n";

inline const std::string not_cooked_warning =
    "\nHEY!  It looks like this file wasn't cooked in the first place.  You\n"
    "should probably keep the original just in case.  Of course, don't\n"
    "take this warning as gospel.  It could be as cooked as Tamberlow.\n";

inline std::string count_line(std::uint64_t drunk_spots)
{
    return "We found and fixed " + std::to_string(drunk_spots) + " drunk spots.\n";
}

// `size` random-like bytes, the same for the same seed.
template <typename Bytes = std::string>
Bytes random_bytes(std::size_t size, unsigned seed)
{
    std::mt19937 generator(seed);
    Bytes bytes(size, 0);
    for (auto& byte : bytes)
        byte = static_cast<typename Bytes::value_type>(generator());
    return bytes;
}

// What a text-mode transfer makes of the bytes: every LF becomes CR LF.
template <typename Bytes>
Bytes cooked(const Bytes& original)
{
    Bytes result;
    for (const auto byte : original) {
        if (byte == '\n')
            result.push_back('\r');
        result.push_back(byte);
    }
    return result;
}

// Careful cooking: an LF becomes CR LF only where no CR is before it.
template <typename Bytes>
Bytes carefully_cooked(const Bytes& original)
{
    Bytes result;
    for (const auto byte : original) {
        if (byte == '\n' && (result.empty() || result.back() != '\r'))
            result.push_back('\r');
        result.push_back(byte);
    }
    return result;
}

// What a transfer back from a text system makes of the bytes: every CR LF becomes LF.
template <typename Bytes>
Bytes crs_lost(const Bytes& original)
{
    Bytes result;
    for (std::size_t i = 0; i < original.size(); ++i)
        if (!(original[i] == '\r' && i + 1 < original.size() && original[i + 1] == '\n'))
            result.push_back(original[i]);
    return result;
}

// A client's line mode on download (curl -B, ftplib retrlines): CR LF
// becomes LF, and every other CR becomes LF too.
template <typename Bytes>
Bytes every_cr_to_lf(const Bytes& original)
{
    Bytes result = crs_lost(original);
    for (auto& byte : result)
        if (byte == '\r')
            byte = '\n';
    return result;
}

// An upload to pure-ftpd: every CR dropped.
template <typename Bytes>
Bytes crs_removed(const Bytes& original)
{
    Bytes result;
    for (const auto byte : original)
        if (byte != '\r')
            result.push_back(byte);
    return result;
}

// The Telnet rule for a bare CR undone (inetutils-ftp, tnftp): CR NUL becomes CR.
template <typename Bytes>
Bytes cr_nul_to_cr(const Bytes& original)
{
    Bytes result;
    for (std::size_t i = 0; i < original.size(); ++i)
        if (!(original[i] == '\0' && i > 0 && original[i - 1] == '\r'))
            result.push_back(original[i]);
    return result;
}

// A Windows text-mode read: CR LF becomes LF, and it stops at the first 0x1A.
template <typename Bytes>
Bytes windows_text_read(const Bytes& original)
{
    Bytes result;
    for (const auto byte : crs_lost(original)) {
        if (byte == '\x1a')
            break;
        result.push_back(byte);
    }
    return result;
}

// git `eol=crlf` on checkout: careful cooking, and CR CR LF becomes CR LF.
template <typename Bytes>
Bytes git_eol_crlf(const Bytes& original)
{
    Bytes result;
    for (const auto byte : original) {
        const std::size_t n = result.size();
        if (byte == '\n' && n >= 2 && result[n - 1] == '\r' && result[n - 2] == '\r')
            result.pop_back();
        else if (byte == '\n' && (n == 0 || result[n - 1] != '\r'))
            result.push_back('\r');
        result.push_back(byte);
    }
    return result;
}

// unix2dos -f: careful cooking, and CR CR LF becomes CR CR CR LF.
template <typename Bytes>
Bytes unix2dos_cooked(const Bytes& original)
{
    Bytes result;
    for (const auto byte : original) {
        const std::size_t n = result.size();
        const bool after_cr = n >= 1 && result[n - 1] == '\r';
        const bool after_cr_cr = after_cr && n >= 2 && result[n - 2] == '\r';
        if (byte == '\n' && (!after_cr || after_cr_cr))
            result.push_back('\r');
        result.push_back(byte);
    }
    return result;
}

}  // namespace kelbrin::testing_support
