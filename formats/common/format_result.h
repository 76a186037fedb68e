#pragma once
// What a format says about a file that went through the plain repair:
// whether it recognised it, which of its units came up short and by how
// many bytes, and, when it restored them, where the CRs go back.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kelbrin::formats {

enum class Verdict {
    not_recognised,  // no format of this layer
    whole,           // every unit's lengths and checksums agree: nothing lost
    restored,        // every short unit made whole, each fit confirmed
    not_restored,    // recognised, but some unit could not be made whole (see damaged)
    too_large,       // recognised, larger than the layer holds in memory
    not_built_in,    // recognised, but this build lacks what restoring it needs
    located,         // a format whose short units are named, never restored (PDF, fonts, JPEG)
};

struct UnitDamage {
    std::string unit;            // "IDAT chunk", "page 12", ...
    std::uint64_t offset = 0;    // where the unit starts, in the plain-repaired bytes
    std::uint64_t short_by = 0;  // bytes missing from it
    bool short_by_known = true;  // false: the unit is broken, its format does not say by how much
    bool restored = false;
    std::string why;             // for a unit not restored: why not
};

struct FormatResult {
    const char* format = nullptr;   // "PNG", "Ogg", ... ; null when not recognised
    const char* unit_name = "unit"; // "chunk", "page", ...
    Verdict verdict = Verdict::not_recognised;
    std::uint64_t units = 0;        // units walked
    std::uint64_t short_units = 0;  // of them, those that came up short
    std::uint64_t units_restored = 0;
    std::vector<UnitDamage> damaged;  // the short units (the first max_named of them)
    std::vector<std::size_t> restore_before;  // ascending positions, in the plain-repaired bytes, of the LFs that get a CR back
    std::string note;  // what was not tried, or why not restored
    std::string confirmation;  // for a restored file: what beyond each unit's checks confirms it

    bool recognised() const { return verdict != Verdict::not_recognised; }
    bool made_whole() const { return verdict == Verdict::whole || verdict == Verdict::restored; }
};

// Units named one by one in a result, at most; the counts go on.
inline constexpr std::size_t max_named = 64;

// Records a short unit in `result`: counted always, named up to max_named.
void note_damage(FormatResult& result, UnitDamage damage);

// "chunks", "boxes": a unit's name for more than one.
std::string plural(const std::string& name);

// Lines of a report on `result` (no line ends): what the format found, and
// what the guided repair does or would do with it.
std::vector<std::string> report_lines(const FormatResult& result);

}  // namespace kelbrin::formats
