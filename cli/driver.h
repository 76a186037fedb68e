#pragma once

namespace kelbrin {

// Exit statuses of the program.
inline constexpr int exit_success = 0;  // repaired (with or without the warning)
inline constexpr int exit_failure = 1;  // refused, or an error
inline constexpr int exit_usage = 2;    // not enough arguments

// The whole program: the arguments as main() gets them in, exit status out.
int run(int argc, char** argv);

}  // namespace kelbrin
