// Test helper: damages a file the ways text-mode handling does, to make the
// cases --check must tell apart. Usage: damage KIND IN OUT, KIND one of
// blind careful twice lose-crs cr-to-lf remove-crs cr-nul-to-cr append-lf
// append-crlf windows-read git-crlf unix2dos
#include "tests/texts.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

// Exit status 2 means wrong arguments or an unknown kind, 1 a file that cannot be read or written.
int main(int argc, char** argv)
{
    using namespace kelbrin::testing_support;
    if (argc != 4) {
        std::fprintf(stderr, "usage: damage KIND IN OUT\n");
        return 2;
    }
    // Binary mode on both streams keeps the platform from changing line ends itself, which would
    // add damage nobody asked for.
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "damage: cannot read %s\n", argv[2]);
        return 1;
    }
    // All of IN is in memory before OUT is opened and truncated. The braces matter: with
    // parentheses this line would declare a function.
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
    else if (mode == "cr-to-lf")
        damaged = every_cr_to_lf(original);
    else if (mode == "remove-crs")
        damaged = crs_removed(original);
    else if (mode == "cr-nul-to-cr")
        damaged = cr_nul_to_cr(original);
    else if (mode == "append-lf")
        damaged = original + "\n";
    else if (mode == "append-crlf")
        damaged = original + "\r\n";
    else if (mode == "windows-read")
        damaged = windows_text_read(original);
    else if (mode == "git-crlf")
        damaged = git_eol_crlf(original);
    else if (mode == "unix2dos")
        damaged = unix2dos_cooked(original);
    else {
        // Leaving here, before OUT is opened, keeps an existing file intact when the kind is
        // mistyped.
        std::fprintf(stderr, "damage: no such kind: %s\n", argv[1]);
        return 2;
    }
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    out.write(damaged.data(), static_cast<std::streamsize>(damaged.size()));
    // Flushing brings out errors such as a full disk, which the destructor would swallow. A failed
    // open is caught here too, because the stream stays in its failed state through the write.
    if (!out.flush()) {
        std::fprintf(stderr, "damage: cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}
