#pragma once

// The program's own texts, exactly as users and their scripts know them.
namespace kelbrin::messages {

inline constexpr const char* banner_line_1 =
    "Kelbrin 2.0.1 (Dec 5 1998) by the Kelbrin authors\n";
inline constexpr const char* banner_line_2 =
    "OS/2 port by the Kelbrin authors, 1999.\n\n";
inline constexpr const char* banner_line_3 =
    "-- Fixs cooked MP3s just like Quorvane and Brimlet.\n";

inline constexpr const char* usage_format =
    "There weren't enough commandline parameters given.\nusage: %s infile outfile\n";

inline constexpr const char* missing_input =
    "Whoops! Can't find the input file.  Check the commandline.";

inline constexpr const char* no_overwrite =
    "At this time, Kelbrin does not allow overwriting.\nTry a different outfile.\n"
    "Next release will have a commandline toggle for this.";

inline constexpr const char* count_format = "We found and fixed %lld drunk spots.\n";

inline constexpr const char* not_cooked_warning =
    "\nHEY!  It looks like this file wasn't cooked in the first place.  You\n"
    "should probably keep the original just in case.  Of course, don't\n"
    "take this warning as gospel.  It could be as cooked as Tamberlow.\n";

}  // namespace kelbrin::messages
