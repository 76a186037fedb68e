#pragma once

#include "analysis/structure.h"

#include <cstddef>
#include <memory>

namespace kelbrin::formats::gzip {

// gzip (RFC 1952): every member's deflate data must inflate, and its CRC-32
// and length (ISIZE) trailer must match what came out. Memory stays that of
// two inflaters; the inflated bytes are thrown away.
std::unique_ptr<FormatChecker> make_checker();

// The same on bytes held whole: whole, broken, or unknown (not gzip).
Soundness check_bytes(const unsigned char* data, std::size_t size);

}  // namespace kelbrin::formats::gzip
