#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace kelbrin {

// What a format's own structure (signatures, lengths, checksums) says of a
// file, as it is and as the plain repair would make it. Format-neutral: each
// format that can be checked gives one of these, and the verdict weighs it
// before the line endings.
enum class Soundness { unknown, whole, broken };

struct StructureCheck {
    const char* format = nullptr;  // the format recognised ("gzip", "PNG"); nullptr: none
    bool complete = false;         // the check covers the whole file, not only its start
    Soundness as_is = Soundness::unknown;
    Soundness repaired = Soundness::unknown;
    // Where the file as it is first breaks: the bytes before it are intact.
    std::uint64_t intact_bytes = 0;
    // Units (chunks, entries, members) that come up short as it is, and the
    // bytes they lack by their own lengths; 0 where the format does not say.
    std::uint64_t short_units = 0;
    std::uint64_t bytes_missing = 0;
    const char* unit = "";
    // The file as it is stops before its structure does, and nothing else is wrong before that.
    bool ends_early = false;

    bool recognised() const { return format != nullptr && (as_is != Soundness::unknown || repaired != Soundness::unknown); }
};

// One format's check, fed both streams a block at a time.
class FormatChecker {
public:
    virtual ~FormatChecker() = default;
    virtual void add_as_is(const unsigned char* data, std::size_t size) = 0;
    virtual void add_repaired(const unsigned char* data, std::size_t size) = 0;
    virtual StructureCheck finish() = 0;
    // Asked after finish() where the verdict would give the plain repair on
    // the line endings alone: a look that costs more (a picture decoded),
    // or nothing.
    virtual StructureCheck closer_look() { return {}; }
};

// Every format Kelbrin checks, each fed the same bytes; the answer is that of
// the format that recognises the file. The one place the formats are listed.
class StructureChecks {
public:
    // `expected_size`: the file's size where known (-1: not known), so that
    // a check that would hold the file can tell at once it is too large to.
    explicit StructureChecks(std::int64_t expected_size = -1);
    void add_as_is(const unsigned char* data, std::size_t size);
    void add_repaired(const unsigned char* data, std::size_t size);
    StructureCheck finish();
    StructureCheck closer_look();

private:
    std::vector<std::unique_ptr<FormatChecker>> checkers_;
};

// A PNG's signature, 89 50 4E 47 0D 0A 1A 0A, holds a CR LF of its own:
// careful cooking leaves it, blind cooking makes it CR CR LF, a lost CR
// makes it LF. Decided by the first 8 bytes of each stream.
StructureCheck check_png_signature(const unsigned char* as_is, std::size_t as_is_size, const unsigned char* repaired,
                                   std::size_t repaired_size);

}  // namespace kelbrin
