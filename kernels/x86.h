#pragma once

// The one test for an x86 processor (32 or 64 bits), where the vector
// kernels and the CPU's own answers about them exist.
#if defined(__x86_64__) || defined(__i386__)
#define KELBRIN_X86 1
#include <immintrin.h>
#endif
