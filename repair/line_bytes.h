#pragma once

namespace kelbrin {

// The two bytes a text-mode transfer is about.
inline constexpr unsigned char CR = 0x0D;
inline constexpr unsigned char LF = 0x0A;

}  // namespace kelbrin
