#pragma once

// getopt_long, from the C library where there is one (glibc, the BSDs,
// macOS, mingw-w64): the option parser reaches it through here so that the
// front end includes no system header itself.
#include <getopt.h>
