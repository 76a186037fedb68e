/*
 * Gathers the damage found in a file's units and turns the result into lines for a person to read.
 * note_damage takes one damaged unit at a time and keeps the counts complete while the list of
 * details stays bounded. report_lines reads both, and the gap between them tells it how many units
 * went unnamed.
 */
#include "formats/common/format_result.h"

namespace kelbrin::formats {

// damage.restored has to be settled before the call: it is counted here, and the record is then
// moved into the list or dropped once the list is full.
void note_damage(FormatResult& result, UnitDamage damage)
{
    ++result.short_units;
    if (damage.restored)
        ++result.units_restored;
    if (result.damaged.size() < max_named)
        result.damaged.push_back(std::move(damage));
}

std::string plural(const std::string& name)
{
    return name + (name.ends_with('x') || name.ends_with('s') ? "es" : "s");
}

// The lines run from the summary through the named units and the number of unnamed ones to the
// verdict. A result that is not recognised gives no lines.
std::vector<std::string> report_lines(const FormatResult& result)
{
    std::vector<std::string> lines;
    if (!result.recognised())
        return lines;
    const std::string format = result.format;
    const std::string units = result.units == 1 ? std::string(result.unit_name) : plural(result.unit_name);
    lines.push_back(format + ": " + std::to_string(result.units) + " " + units + ", " +
                    std::to_string(result.short_units) + " short.");
    for (const UnitDamage& damage : result.damaged) {
        std::string line = format + ": " + damage.unit + " at byte " + std::to_string(damage.offset) +
                           (damage.short_by_known ? " short by " + std::to_string(damage.short_by) +
                                                        (damage.short_by == 1 ? " byte" : " bytes")
                                                  : " broken");
        line += damage.restored ? ": restored." : ": not restored (" + damage.why + ").";
        lines.push_back(line);
    }
    // With 12 short units and 10 of them in the list, this reports 2 more.
    if (result.short_units > result.damaged.size())
        lines.push_back(format + ": " + std::to_string(result.short_units - result.damaged.size()) +
                        " more short " + plural(result.unit_name) + " not named.");
    switch (result.verdict) {
    case Verdict::whole:
        lines.push_back(format + ": whole; nothing to restore.");
        break;
    case Verdict::restored:
        lines.push_back(format + ": -g restores it whole (" + std::to_string(result.restore_before.size()) +
                        (result.restore_before.size() == 1 ? " CR put back" : " CRs put back") + (result.confirmation.empty() ? "" : "; " + result.confirmation) + ").");
        break;
    case Verdict::not_restored:
        lines.push_back(format + ": -g cannot restore it whole" + (result.note.empty() ? "" : ": " + result.note) + ".");
        break;
    // These verdicts print the note without checking for an empty one, so whoever sets them has to
    // fill it in.
    case Verdict::too_large:
    case Verdict::not_built_in:
        lines.push_back(format + ": " + result.note + ".");
        break;
    case Verdict::located:
        lines.push_back(format + ": -g does not restore " + format + " files: the damage is located, not mended.");
        break;
    case Verdict::not_recognised:
        break;
    }
    return lines;
}

}  // namespace kelbrin::formats
