/*
 * Turns the results of repair jobs into the text a run shows: file names made fit for a terminal,
 * error lines, and lines on what the guided repair did. The line builders return strings, and the
 * print functions write text to a stream without deciding its wording. has_unverified_guesses is
 * the one judgement of whether a guess still stands unconfirmed, and guided_plan_line relies on it
 * for its closing line. The printf formats come from messages, so a format there and its arguments
 * here must change together.
 */
#include "cli/report.h"

#include "cli/file_job.h"
#include "cli/messages.h"
#include "cli/safeguards.h"
#include "guided/guided_copy.h"
#include "guided/guided_repair.h"

#include <cstdio>

namespace kelbrin {

namespace {

// The length of the UTF-8 sequence that starts at `at`, or 0 when it is
// not one (or encodes a control character).
std::size_t printable_sequence(const std::string& text, std::size_t at)
{
    // Plain char may be signed; without the cast, bytes from 0x80 up could compare as negative and
    // match no lead range.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    if (lead >= 0x20 && lead < 0x7F)
        return 1;
    // Continuation bytes, C0 and C1 (overlong forms), and F5 upwards (past U+10FFFF) all give 0,
    // as do control characters and DEL.
    std::size_t length = lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                         : lead >= 0xF0 && lead <= 0xF4                                  ? 4
                                                                                         : 0;
    // A sequence cut off by the end of the name is turned away here, before the loop would read
    // past it.
    if (length == 0 || at + length > text.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i)
        if ((byte(at + i) & 0xC0) != 0x80)
            return 0;
    // C1 controls (U+0080..U+009F) are as unsafe as C0 ones.
    if (lead == 0xC2 && byte(at + 1) < 0xA0)
        return 0;
    return length;
}

// Steps by whole sequences, so continuation bytes are not judged alone. An empty name needs no
// quoting.
bool needs_quoting(const std::string& name)
{
    for (std::size_t at = 0; at < name.size();) {
        const std::size_t length = printable_sequence(name, at);
        if (length == 0)
            return true;
        at += length;
    }
    return false;
}

// Three octal digits at most, 0x1B giving \033 and 0xFF giving \377, so the buffer has room to
// spare.
std::string escaped(unsigned char byte)
{
    switch (byte) {
    case '\n': return "\\n";
    case '\t': return "\\t";
    case '\r': return "\\r";
    default: break;
    }
    char text[8];
    std::snprintf(text, sizeof text, "\\%03o", byte);
    return text;
}

// matches_after_wide_search does not count as verified: music_clause reports the match, yet the
// guesses stay unverified.
bool verified_by_music(const guided::GuidedPlan& plan)
{
    return plan.music == guided::MusicCheck::confirms || plan.music == guided::MusicCheck::confirms_after_search;
}

// How the guided line ends: what the music CRC says, where there is one.
std::string music_clause(const guided::GuidedPlan& plan)
{
    switch (plan.music) {
    case guided::MusicCheck::absent: break;
    case guided::MusicCheck::confirms: return messages::guided_music_confirms;
    case guided::MusicCheck::confirms_after_search:
    case guided::MusicCheck::matches_after_wide_search: {
        char clause[160];
        std::snprintf(clause, sizeof clause,
                      plan.music == guided::MusicCheck::confirms_after_search
                          ? messages::guided_music_confirms_after_search_format
                          : messages::guided_music_matches_after_wide_search_format,
                      static_cast<long long>(plan.frames_chosen_again));
        return clause;
    }
    case guided::MusicCheck::differs: return messages::guided_music_differs;
    }
    // Reached when there is no music check; the sentence that guided_plan_line began still needs
    // its end.
    return ".\n";
}

}  // namespace

std::string shown_name(const std::string& name)
{
    if (!needs_quoting(name))
        return name;
    // 'printable part'$'\n''printable part': each part quoted as the shell reads it.
    std::string shown;
    bool in_plain = false;
    bool in_escaped = false;
    // Both kinds of quote end with the same character, and at most one is open. With none open
    // nothing is added, so the result does not start with an empty pair of quotes.
    auto close = [&] {
        if (in_plain || in_escaped)
            shown += '\'';
        in_plain = in_escaped = false;
    };
    for (std::size_t at = 0; at < name.size();) {
        const std::size_t length = printable_sequence(name, at);
        if (length == 0) {
            if (!in_escaped) {
                close();
                shown += "$'";
                in_escaped = true;
            }
            shown += escaped(static_cast<unsigned char>(name[at]));
            // Moves on a single byte, so the rest of a bad sequence is judged afresh: C2 85 comes
            // out as \302\205.
            ++at;
            continue;
        }
        if (!in_plain) {
            close();
            shown += '\'';
            in_plain = true;
        }
        // Nothing can be escaped inside single quotes, so the quote is closed, written as \' and
        // reopened; in_plain stays true. it's followed by a newline becomes 'it'\''s'$'\n'.
        if (name[at] == '\'')
            shown += "'\\''";
        else
            shown.append(name, at, length);
        at += length;
    }
    close();
    return shown;
}

// Adds the newline itself, so the line is passed without one.
void report_error(const std::string& line)
{
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", line.c_str());
}

// A recognised format, then a stream that is not MPEG, each settle the answer before the frame
// counts are looked at. Otherwise up to four lines are joined, each with its own prefix.
std::string guided_plan_line(const guided::GuidedPlan& plan, const std::string& prefix)
{
    if (plan.format.recognised())
        return prefix + format_outcome_line(plan.format) + "\n";
    if (!plan.mpeg)
        return prefix + messages::guided_not_mpeg;
    if (plan.frames_made_whole == 0 && plan.frames_not_judged == 0 && plan.spots_not_restored == 0)
        return prefix + messages::guided_nothing_short;
    char line[256];
    std::string text;
    if (plan.frames_made_whole > 0) {
        std::snprintf(line, sizeof line, messages::guided_format, static_cast<long long>(plan.frames_made_whole),
                      static_cast<long long>(plan.spots_decided), static_cast<long long>(plan.spots_guessed));
        text += prefix + line + music_clause(plan);
    }
    if (plan.frames_not_judged > 0) {
        std::snprintf(line, sizeof line, messages::guided_not_judged, static_cast<long long>(plan.frames_not_judged),
                      static_cast<long long>(plan.spots_not_judged));
        text += prefix + line;
    }
    if (plan.spots_not_restored > 0) {
        std::snprintf(line, sizeof line, messages::guided_not_restored_format,
                      static_cast<long long>(plan.spots_not_restored));
        text += prefix + line;
    }
    // Spots not judged or not restored also count as unverified, but the lines above have reported
    // them; without the second test a line about zero guesses would follow.
    if (!has_unverified_guesses(plan) || plan.spots_guessed == 0)
        return text;
    if (verified_by_music(plan)) {
        std::snprintf(line, sizeof line, messages::guided_unverified_tag_format,
                      static_cast<long long>(plan.tag_spots_guessed));
        return text + prefix + line;
    }
    std::string where;
    for (const std::uint64_t offset : plan.guessed_at)
        where += (where.empty() ? "" : ", ") + std::to_string(offset);
    // guessed_at may hold fewer offsets than there are guessed frames: with 417 and 834 listed and
    // five frames guessed, the text reads "417, 834, ...".
    if (plan.frames_guessed > plan.guessed_at.size())
        where += ", ...";
    std::snprintf(line, sizeof line, messages::guided_unverified_format, static_cast<long long>(plan.spots_guessed),
                  static_cast<long long>(plan.frames_guessed), where.c_str());
    return text + prefix + line;
}

bool has_unverified_guesses(const guided::GuidedPlan& plan)
{
    if (plan.format.recognised() || !plan.mpeg)
        return false;
    if (plan.spots_not_judged > 0 || plan.spots_not_restored > 0)
        return true;  // placed with no check at all, or not put back: nothing vouches for the file
    // A confirmed music check clears the guesses outside tags: three guesses with none in a tag
    // give false, but one of them in a tag gives true.
    return verified_by_music(plan) ? plan.tag_spots_guessed > 0 : plan.spots_guessed > 0;
}

void print_guided_plan(const guided::GuidedPlan& plan, const std::string& prefix, std::FILE* stream)
{
    std::fputs(guided_plan_line(plan, prefix).c_str(), stream);
}

std::string line_end_dropped_line(const FileOutcome& outcome, const std::string& prefix)
{
    if (outcome.line_end_dropped == 0)
        return "";
    // With no prefix the sentence starts the line, hence the capital. A count of 1 means a lone
    // LF; any other non-zero count is shown as CR LF.
    return prefix + (prefix.empty() ? "Dropped the " : "dropped the ") + (outcome.line_end_dropped == 1 ? "LF" : "CR LF") +
           " a line-based client appended after its last frame or tag.\n";
}

bool warrants_uncooked_warning(const FileOutcome& outcome)
{
    // The count is weighed only if the guided repair put nothing back and no line end was dropped;
    // any of these is enough to withhold the warning, however low the count.
    return outcome.plan.frames_made_whole == 0 && outcome.plan.format.restore_before.empty() &&
           outcome.line_end_dropped == 0 && looks_uncooked(outcome.input_length, outcome.drunk_spots);
}

void print_warning_if_uncooked(const FileOutcome& outcome, std::FILE* stream)
{
    if (warrants_uncooked_warning(outcome))
        std::fputs(messages::not_cooked_warning, stream);
}

}  // namespace kelbrin
