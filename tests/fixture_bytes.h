#pragma once
// The bytes of a file in tests/fixtures, for the in-process tests.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelbrin::testing_support {

using Bytes = std::vector<unsigned char>;

// Throws when the fixture cannot be opened: an empty one would let a test
// that walks its frames pass with nothing checked.
inline Bytes fixture(const std::string& name)
{
    const std::filesystem::path path = std::filesystem::path(KELBRIN_FIXTURE_DIR) / name;
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error("cannot open the fixture " + path.string());
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace kelbrin::testing_support
