// Test helper: damages a file the ways text-mode handling does, to make the
// cases --check must tell apart. Usage: damage blind|careful|twice|lose-crs IN OUT
#include "texts.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

int main(int argc, char** argv)
{
    using namespace kelbrin::testing_support;
    if (argc != 4) {
        std::fprintf(stderr, "usage: damage blind|careful|twice|lose-crs IN OUT\n");
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "damage: cannot read %s\n", argv[2]);
        return 1;
    }
    const std::string original{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const std::string mode = argv[1];
    std::string damaged;
    if (mode == "blind")
        damaged = cooked(original);
    else if (mode == "careful")
        damaged = carefully_cooked(original);
    else if (mode == "twice")
        damaged = cooked(cooked(original));
    else if (mode == "lose-crs")
        damaged = crs_lost(original);
    else {
        std::fprintf(stderr, "damage: no such kind: %s\n", argv[1]);
        return 2;
    }
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    out.write(damaged.data(), static_cast<std::streamsize>(damaged.size()));
    if (!out.flush()) {
        std::fprintf(stderr, "damage: cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}
