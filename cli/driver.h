#pragma once

#include <string>

namespace kelbrin {

namespace guided {
struct GuidedPlan;
}

// Exit statuses of the program.
inline constexpr int exit_success = 0;  // repaired (with or without the warning)
inline constexpr int exit_failure = 1;  // refused, or an error
inline constexpr int exit_usage = 2;    // not enough arguments

// The whole program: the arguments as main() gets them in, exit status out.
int run(int argc, char** argv);

// The guided repair's line after the count: what it put back, or why the
// output is the plain repair's. `prefix` names the file in a run of several.
void print_guided_plan(const guided::GuidedPlan& plan, const std::string& prefix);

}  // namespace kelbrin
