#pragma once
// What the tests expect the program to print, and how they cook data.

#include <cstdint>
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

}  // namespace kelbrin::testing_support
