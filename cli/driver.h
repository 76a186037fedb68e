#pragma once

namespace kelbrin {

// The whole program: the arguments as main() gets them in, exit status out.
int run(int argc, char** argv);

}  // namespace kelbrin
