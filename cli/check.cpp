/*
 * Judges each file by one pass of analyze_stream, then words the resulting Analysis as a report
 * and maps it to an exit status. CheckRun takes the callbacks of the tree walk and queues a job
 * per file: examine() reads and may run the guided repair into nothing, and report() prints the
 * result and adds it to the run's counts. The text functions share no state; they build sentences
 * from the Analysis they are given, so examine() must settle verdict, remedy and structure before
 * report() runs. The two refusal functions and exit_status_for() use the same judgement and
 * wording for callers outside the check. finish() has to come last, since it waits for the jobs
 * before it reads the counts.
 */
#include "cli/check.h"

#include "analysis/analyze_stream.h"
#include "cli/file_job.h"
#include "cli/messages.h"
#include "cli/ordered_jobs.h"
#include "cli/progress.h"
#include "cli/report.h"
#include "cli/tree_walk.h"
#include "formats/restore.h"
#include "guided/guided_copy.h"
#include "platform/files.h"
#include "platform/system_error.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kelbrin {

namespace {

// 1234567 -> "1,234,567"
std::string with_commas(std::uint64_t number)
{
    const std::string digits = std::to_string(number);
    std::string grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in wherever the digits still to come are a multiple of three: 1234567 has 7
        // digits, so it gets one before i = 1 (6 left) and one before i = 4 (3 left). The test for
        // i > 0 keeps 123 from becoming ",123".
        if (i > 0 && (digits.size() - i) % 3 == 0)
            grouped += ',';
        grouped += digits[i];
    }
    return grouped;
}

// Zero takes the plural: 0 gives "0 bytes", 1 gives "1 byte", 1200 gives "1,200 bytes".
std::string count_of(std::uint64_t number, const char* singular, const char* plural)
{
    return with_commas(number) + " " + (number == 1 ? singular : plural);
}

// Has the signature that both() expects for its last parameter, so describe_frames can pass it by
// name.
std::string times(std::uint64_t number)
{
    return count_of(number, "time", "times");
}

// These words are also the keys under which CheckRun::count_verdict counts, so two verdicts given
// the same words would be counted as one in the summary. The switch has no default, which lets a
// compiler's switch warning point at a verdict added without words.
const char* verdict_name(Verdict verdict)
{
    switch (verdict) {
    case Verdict::cooked: return "cooked";
    case Verdict::cooked_carefully: return "cooked carefully";
    case Verdict::cooked_twice: return "cooked twice";
    case Verdict::crs_lost: return "CRs lost";
    case Verdict::every_cr_to_lf: return "every CR turned into LF";
    case Verdict::crs_removed: return "CRs removed";
    case Verdict::cr_nul_lost: return "CR NUL turned into CR";
    case Verdict::cut_short: return "cut short";
    case Verdict::damaged: return "damaged";
    case Verdict::line_end_appended: return "a line end appended";
    case Verdict::not_sure: return "not sure";
    case Verdict::not_damaged: return "not damaged";
    case Verdict::nothing_to_repair: return "nothing to repair";
    case Verdict::text_crlf: return "text with CR LF line endings";
    }
    return "?";
}

// "(sure)", "(fairly sure: ...)": how sure, from the evidence used.
std::string sureness_of(const Judgement& judgement, const char* chance_of_what)
{
    // Odds are quoted only between 0 and 1e9; the upper bound also keeps the rounded number well
    // inside 64 bits. Odds of 1234.4 with "a file never cooked" give " (fairly sure: a file never
    // cooked would look like this once in 1,234)". A caller that passes an empty chance_of_what
    // relies on the odds lying outside this range, or the sentence would lack its subject.
    if (judgement.odds_against_chance > 0 && judgement.odds_against_chance < 1e9)
        return std::string(judgement.sureness == Sureness::likely ? " (likely: " : " (fairly sure: ") +
               chance_of_what + " would look like this once in " +
               with_commas(static_cast<std::uint64_t>(std::llround(judgement.odds_against_chance))) + ")";
    switch (judgement.sureness) {
    case Sureness::sure: return " (sure)";
    case Sureness::fairly_sure: return " (fairly sure)";
    case Sureness::likely: return " (likely)";
    // The longer wording is for a line-ending verdict that has no odds to quote. Odds of 1e9 or
    // more also get past the test above, and they take the short form here.
    case Sureness::unsure:
        return judgement.basis == Basis::line_endings && judgement.odds_against_chance == 0
                   ? " (not sure: its bytes are not random-like, so this proves little)"
                   : " (not sure)";
    }
    return "";
}

// The caller must already know that a frame or a tag comes up short. With no short frame and
// tags_short at 0, the words go to a tag at the end without a look at end_tags_short.
std::string short_frames_of(const FrameReport& report)
{
    if (report.short_frames == 0)
        return report.tags_short > 0 ? "a tag comes up short by the bytes missing and ends inside what follows it"
                                     : "a tag at the end comes up short by the bytes missing";
    std::string text = count_of(report.short_frames, "frame comes", "frames come") +
                       " up short by exactly the bytes missing";
    // Frames holding LFs are counted apart only when they are not all of them: 5 short with 3
    // holding LFs ends in "(3 holding LFs)", 5 with 5 ends in "and hold LFs".
    if (report.short_frames_holding_lfs == report.short_frames)
        text += report.short_frames == 1 ? " and holds LFs" : " and hold LFs";
    else
        text += " (" + with_commas(report.short_frames_holding_lfs) + " holding LFs)";
    return text;
}

std::string belong_there(std::uint64_t pairs)
{
    return count_of(pairs, "CR that belongs", "CRs that belong") + " there";
}

// "its gzip data", "its PNG signature": what the format's check covers.
std::string structure_of(const StructureCheck& structure)
{
    return std::string("its ") + structure.format + (structure.complete ? " data" : " signature");
}

// Rounds to the nearest whole number, so 12.6 gives "about 13" and 0.4 gives "about 0". The
// estimate must not be negative: the cast to an unsigned type would turn it into a huge number.
std::string about(double expected)
{
    return "about " + with_commas(static_cast<std::uint64_t>(std::llround(expected)));
}

// The kinds of damage that a format's structure shows, or bytes missing where
// many belong.
std::string reason_for_loss(const Analysis& analysis)
{
    const LineEndingCounts& counts = analysis.line_endings;
    const Judgement& judgement = analysis.judgement;
    std::string reason;
    // Returns before the lead-in below is built, because this sentence already names the structure
    // and says how it fails.
    if (judgement.verdict == Verdict::cut_short)
        return structure_of(analysis.structure) + " stops short, after " + count_of(counts.bytes, "byte", "bytes") +
               ", with no byte 0x1A in it: a text-mode read on Windows stops at the first one" +
               sureness_of(judgement, "");
    // A lead-in for the cases below, left empty when the verdict rests on something other than the
    // structure. With as_is unknown it speaks only of the repaired state, as the check cannot
    // vouch for the other half.
    if (judgement.basis == Basis::structure)
        reason = structure_of(analysis.structure) +
                 (analysis.structure.as_is == Soundness::unknown ? " is broken once repaired; "
                                                                 : " is broken as it is and once repaired; ");
    switch (judgement.verdict) {
    // In random-like bytes CR and LF are equally common. Once the CRs have become LFs as well, a
    // file due about 1,000 CRs shows none, and about 2,000 LFs, which is the doubling the sentence
    // points to.
    case Verdict::every_cr_to_lf:
        return reason + "it holds no CR where " + about(counts.crs_by_chance()) + " belong, and " +
               count_of(counts.lfs, "LF", "LFs") + ", about twice as many: CR LF became LF and every other CR " +
               "became LF too" + sureness_of(judgement, "a file with its CRs");
    case Verdict::crs_removed:
        return reason + "it holds no CR where " + about(counts.crs_by_chance()) +
               " belong: every CR was removed" + sureness_of(judgement, "a file with its CRs");
    // The Telnet rule sends a bare CR as CR NUL. A receiver that undoes this takes the NUL out of
    // pairs that were the file's own too, so the missing pairs are the trace that is left.
    case Verdict::cr_nul_lost:
        return reason + "no CR in it is followed by a NUL where " + about(counts.cr_nul_pairs_by_chance()) +
               " would be: CR NUL became CR (the Telnet rule for a bare CR)" +
               sureness_of(judgement, "a file with its CR NUL pairs");
    case Verdict::crs_lost:
        // When the structure settled the verdict, the lead-in carries the proof and no expected
        // count is given. Otherwise the sentence has to set the missing CR LF pairs against the
        // number due by chance.
        if (judgement.basis == Basis::structure)
            return reason + "none of its LFs follows a CR: CR LF became LF" + sureness_of(judgement, "");
        return "none of its " + with_commas(counts.lfs) + " LFs follows a CR where " +
               about(counts.crlf_pairs_by_chance()) + " would: CR LF became LF" +
               sureness_of(judgement, "a file with its CRs");
    case Verdict::cooked_carefully:
        // Leaves the lead-in out on purpose: for any as_is other than unknown it says "broken as
        // it is", which would contradict a structure found whole.
        if (analysis.structure.as_is == Soundness::whole)
            return structure_of(analysis.structure) + " is whole as it is and broken once repaired, and every " +
                   "one of its " + with_commas(counts.lfs) + " LFs follows a CR: a careful text-mode transfer " +
                   "left its own CR LF pairs as they were" + sureness_of(judgement, "a file never cooked");
        return reason + "every one of its " + with_commas(counts.lfs) +
               " LFs follows a CR: a careful text-mode transfer left its own CR LF pairs as they were" +
               sureness_of(judgement, "");
    case Verdict::cooked_twice:
        return reason + "every one of its " + with_commas(counts.lfs) + " LFs follows CR CR" + sureness_of(judgement, "");
    // Verdict::damaged ends up here, as does a verdict without a case above that reason_for()
    // sends over because its basis is the structure and it has no remedy.
    default: return reason + "how, its line endings do not say" + sureness_of(judgement, "");
    }
}

// line_end_appended is a number of bytes: 1 is a lone LF, anything else is worded as CR LF.
// advice_for() relies on the same count for its head command.
std::string reason_for_appended_line_end(const Judgement& judgement)
{
    return std::string("its frame chain is whole but for ") + (judgement.line_end_appended == 1 ? "an LF" : "a CR LF") +
           " after its last frame or tag, which a line-based client (ftplib's line mode) appended (sure)";
}

// Explains why the absence of CR LF pairs proves little here: when only about 2 are due by chance,
// random-like bytes hold none at all roughly once in seven files.
std::string reason_for_not_sure(const Analysis& analysis)
{
    return "none of its " + with_commas(analysis.line_endings.lfs) + " LFs follows a CR, but a file like this would " +
           "hold only " + about(analysis.judgement.expected) + " CR LF pairs of its own: it may have lost its CRs " +
           "(not sure)";
}

std::string reason_for_text_crlf(const LineEndingCounts& counts)
{
    return "it is text, and " + count_of(counts.crlf_pairs, "line ends", "lines end") + " in CR LF" +
           (counts.bare_lfs() > 0 ? ", " + count_of(counts.bare_lfs(), "in LF", "in LF") : "");
}

// What says the file stops too soon: a tag or header that promises more, or
// the first frame cut.
std::string what_shows_cut_short(const FrameReport& now, const FrameReport& repaired)
{
    // A tag or a first frame is blamed only when the walk of the file as it is and the walk of the
    // repaired bytes both show it. If they disagree, the sentence falls back on the header's frame
    // count.
    if (now.id3v2_past_end && repaired.id3v2_past_end)
        return "its ID3v2 tag is " + count_of(now.id3v2_bytes, "byte", "bytes") + " long, the file only " +
               count_of(now.stream_length, "byte", "bytes");
    if (now.first_frame_cut && repaired.first_frame_cut)
        return "it stops inside its first MPEG audio frame, after " + count_of(now.stream_length, "byte", "bytes");
    // One of the two reports must hold declared_frames at this point, because the count is read
    // without a further test. The larger of the two frame counts is quoted, the one that comes
    // closest to a whole file.
    const FrameReport& declaring = now.declared_frames ? now : repaired;
    return std::string("its ") + declaring.declared_by + " header says " +
           count_of(*declaring.declared_frames, "frame", "frames") + ", the file holds " +
           with_commas(std::max(now.first_stream_frames(), repaired.first_stream_frames()));
}

std::string reason_for_cut_short(const Analysis& analysis)
{
    const LineEndingCounts& counts = analysis.line_endings;
    const Judgement& judgement = analysis.judgement;
    const FrameReport& now = analysis.as_is;
    // The line endings can show a cut only through what is missing: a read that stops at the first
    // 0x1A leaves a file without one, so the sentence sets that absence against the number due by
    // chance.
    if (judgement.basis == Basis::line_endings)
        return std::string("it ends inside a frame, and holds no byte 0x1A where ") +
               about(counts.ctrl_zs_by_chance()) +
               " belong: a text-mode read on Windows stops at the first one, after " +
               count_of(now.stream_length, "byte", "bytes") + " here" + sureness_of(judgement, "a whole file");
    // In random-like bytes the first 0x1A comes after about 256 bytes on average, far below the
    // 16,384 tested here. A longer file gets the reason without this guess at the cause.
    std::string reason = what_shows_cut_short(now, analysis.repaired) + sureness_of(judgement, "");
    // Small files cut short are most often a read that stopped at a Ctrl-Z.
    if (now.stream_length < 16384)
        reason += "; a text-mode read that stopped at a byte 0x1A (Ctrl-Z) is a likely cause";
    return reason;
}

std::string reason_for_whole_structure(const Analysis& analysis)
{
    const LineEndingCounts& counts = analysis.line_endings;
    if (analysis.structure.as_is == Soundness::unknown)  // it cannot tell; the plain repair breaks it
        return structure_of(analysis.structure) + " is broken once repaired, and " +
               count_of(counts.bare_lfs(), "LF does", "LFs do") + " not follow a CR, which a cooked file has none of" +
               sureness_of(analysis.judgement, "");
    // A signature check sees just the start of the file, so the bare LFs are added as evidence for
    // the rest. A complete check needs no such support.
    std::string reason = structure_of(analysis.structure) + " is whole as it is";
    if (!analysis.structure.complete)
        reason += ", and " + count_of(counts.bare_lfs(), "LF does", "LFs do") +
                  " not follow a CR, which careful cooking would leave none of";
    // A file can be whole and still hold CR LF pairs of its own. The reader is told how many CRs
    // the plain repair would take, as these are what it would damage.
    if (counts.crlf_pairs > 0)
        reason += "; a repair would still remove " + belong_there(counts.crlf_pairs);
    return reason + sureness_of(analysis.judgement, "");
}

std::string reason_for_not_damaged(const Analysis& analysis)
{
    const LineEndingCounts& counts = analysis.line_endings;
    const Judgement& judgement = analysis.judgement;
    // UTF-16 text opens with the byte order mark FE FF or FF FE, so its first byte is 0xFE or
    // 0xFF. Neither value occurs in UTF-8, which makes the first byte enough to tell the two
    // apart.
    if (judgement.basis == Basis::text)
        return counts.first_bytes[0] >= 0xFE ? "it is UTF-16 text" : "it is text, and its lines end in LF";
    if (judgement.basis == Basis::structure)
        return reason_for_whole_structure(analysis);
    // Without a frame chain to go by, the bare LFs are the proof: cooking puts a CR before each
    // LF, so a file that went through it has no LF standing alone.
    std::string reason = judgement.basis == Basis::frame_chain
                             ? std::string("its frame chain is whole as it is")
                             : count_of(counts.bare_lfs(), "LF does", "LFs do") +
                                   " not follow a CR, and a cooked file has none such";
    if (counts.crlf_pairs > 0)
        reason += "; a repair would still remove " + belong_there(counts.crlf_pairs);
    return reason + sureness_of(judgement, "");
}

std::string reason_for_careful_cooking(const Analysis& analysis)
{
    const LineEndingCounts& counts = analysis.line_endings;
    const Judgement& judgement = analysis.judgement;
    if (judgement.basis == Basis::structure)
        return reason_for_loss(analysis);
    // The damage shows in the repaired bytes here: the plain repair also took CRs from pairs the
    // file held before the transfer, so frames come up short only once repaired. That is why this
    // reads analysis.repaired, while the crs_lost case in reason_for() reads analysis.as_is.
    if (judgement.basis == Basis::frame_chain)
        return "the repair mends the frame chain but for this: once repaired, " +
               short_frames_of(analysis.repaired) +
               ": the repair removed the CRs of CR LF pairs of its own, which a careful text-mode transfer left" +
               " as they were" + sureness_of(judgement, "");
    // A blind transfer adds a CR to the file's own CR LF pairs too and leaves CR CR LF; a careful
    // one leaves those pairs alone. With about 40 CR CR LF due and none found, the careful kind
    // explains the file.
    return "every one of its " + with_commas(counts.lfs) + " LFs follows a CR, and " +
           (counts.lfs_after_cr_cr == 0 ? std::string("never CR CR") : "CR CR only " + times(counts.lfs_after_cr_cr)) +
           ", where a blind text-mode transfer would have left " + about(judgement.expected) + " CR CR LF" +
           sureness_of(judgement, "a blind-cooked file");
}

// Cooking turns LF into CR LF, and a second pass turns that into CR CR LF. One plain repair takes
// back one of the two CRs, which is why the frame chain can still break once repaired.
std::string reason_for_cooked_twice(const Analysis& analysis)
{
    const LineEndingCounts& counts = analysis.line_endings;
    std::string reason = counts.lfs == 1 ? std::string("its only LF follows CR CR")
                                         : "every one of its " + with_commas(counts.lfs) + " LFs follows CR CR";
    if (analysis.judgement.basis == Basis::frame_chain)
        reason += ", and the frame chain still breaks " + times(analysis.repaired.chain_breaks) + " once repaired";
    return reason + sureness_of(analysis.judgement, "a file cooked once");
}

// How the repair changes the frame chain: fewer breaks, or, where the frames
// as they are do not even form a chain, fewer bytes outside frames.
std::string how_the_repair_mends_the_chain(const FrameReport& now, const FrameReport& repaired)
{
    // "Makes whole" is kept for a repair that leaves no break. With 12 breaks now and 0 afterwards
    // the text reads "the repair makes the frame chain whole: it breaks 12 times now, 0 times once
    // repaired".
    std::string mends = repaired.chain_breaks > 0 ? "the repair mends the frame chain"
                                                  : "the repair makes the frame chain whole";
    // If the number of breaks does not fall, comparing breaks would seem to speak against the
    // repair, so the bytes outside frames are compared instead.
    if (now.chain_breaks > repaired.chain_breaks)
        return mends + ": it breaks " + times(now.chain_breaks) + " now, " + times(repaired.chain_breaks) +
               " once repaired";
    return mends + ": " + count_of(now.bytes_outside_frames, "byte lies", "bytes lie") + " outside frames now, " +
           with_commas(repaired.bytes_outside_frames) + " once repaired";
}

std::string reason_for_cooked_frames(const Analysis& analysis)
{
    const LineEndingCounts& counts = analysis.line_endings;
    const Judgement& judgement = analysis.judgement;
    std::string reason = how_the_repair_mends_the_chain(analysis.as_is, analysis.repaired);
    if (judgement.line_end_appended > 0)
        reason += std::string("; but for an LF after its last frame or tag, which a line-based client ") +
                  "appended and the repair would keep";
    // Bare LFs normally speak against cooking, so the report has to say why they did not change
    // the verdict here.
    if (counts.bare_lfs() > 0)
        reason += "; " + count_of(counts.bare_lfs(), "LF without a CR does", "LFs without a CR do") +
                  " not outweigh that (a tag written after the transfer may hold " +
                  (counts.bare_lfs() == 1 ? "it)" : "them)");
    return reason + sureness_of(judgement, "");
}

std::string reason_for_cooked(const Analysis& analysis)
{
    const LineEndingCounts& counts = analysis.line_endings;
    const Judgement& judgement = analysis.judgement;
    if (judgement.basis == Basis::structure)
        return "the repair makes " + structure_of(analysis.structure) + " whole" + sureness_of(judgement, "");
    if (judgement.basis == Basis::frame_chain)
        return reason_for_cooked_frames(analysis);
    // Has to be tested before the sentence below, which says "every one" and would be untrue with
    // a single bare LF.
    if (counts.bare_lfs() > 0)
        return "all but " + with_commas(counts.bare_lfs()) + " of its " + with_commas(counts.lfs) +
               " LFs follow a CR" + sureness_of(judgement, "");
    const std::string reason = counts.lfs == 1 ? std::string("its only LF follows a CR")
                                               : "every one of its " + with_commas(counts.lfs) + " LFs follows a CR";
    return reason + sureness_of(judgement, "a file never cooked");
}

// Why the verdict, and how sure it is.
std::string reason_for(const Analysis& analysis)
{
    const Judgement& judgement = analysis.judgement;
    // Comes before the switch, so a structure verdict without a remedy is explained by the
    // structure whatever its name. A cut_short found by the format's check reaches its own wording
    // in reason_for_loss() this way, as does the damaged verdict that examine() sets after a
    // preview.
    if (judgement.basis == Basis::structure && judgement.remedy == Remedy::none)
        return reason_for_loss(analysis);
    switch (judgement.verdict) {
    case Verdict::every_cr_to_lf:
    case Verdict::crs_removed:
    case Verdict::cr_nul_lost:
    case Verdict::damaged: return reason_for_loss(analysis);
    case Verdict::line_end_appended: return reason_for_appended_line_end(judgement);
    case Verdict::not_sure: return reason_for_not_sure(analysis);
    case Verdict::nothing_to_repair: return "it has no LF at all";
    case Verdict::text_crlf: return reason_for_text_crlf(analysis.line_endings);
    case Verdict::cut_short: return reason_for_cut_short(analysis);
    case Verdict::not_damaged: return reason_for_not_damaged(analysis);
    case Verdict::crs_lost:
        if (judgement.basis != Basis::frame_chain)
            return reason_for_loss(analysis);
        // Lost CRs leave frames short in the file as it stands, so the as_is report is the one to
        // quote.
        return short_frames_of(analysis.as_is) + ": CR LF became LF" + sureness_of(judgement, "");
    case Verdict::cooked_carefully: return reason_for_careful_cooking(analysis);
    case Verdict::cooked_twice: return reason_for_cooked_twice(analysis);
    case Verdict::cooked: return reason_for_cooked(analysis);
    }
    return "";
}

// A path as a shell would need it, and as a command takes it: one that
// starts with '-' would be read as options ('-' alone is standard input).
std::string quoted(const std::string& given)
{
    if (given == "-")  // standard input, to kelbrin as to head
        return given;
    // Without the "./" a file named -g would be taken for the option when the suggested command is
    // run.
    const std::string path = !given.empty() && given[0] == '-' ? "./" + given : given;
    // A name that shown_name() alters is printed in that altered form, with no quoting added here.
    if (shown_name(path) != path)
        return shown_name(path);
    // Characters outside this list, such as a space, send the path to the quoting below: "a b.mp3"
    // becomes 'a b.mp3'. The cast matters because isalnum is undefined for a negative char, which
    // bytes above 0x7F can be.
    const bool plain = !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("._-/+,:=@%", c);
    });
    if (plain)
        return path;
    // Inside single quotes a shell takes everything literally except the quote itself. So a quote
    // in the name closes the string, adds an escaped quote and opens it again: it's becomes
    // 'it'\''s'.
    std::string text = "'";
    for (const char c : path)
        text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

// What to do about it.
std::string advice_for(const std::string& path, const Analysis& analysis)
{
    const std::string file = quoted(path);
    // Looked at before the remedy, as in exit_status_for(): an appended line end can be dropped
    // even when the remedy is none. The count goes straight into "head -c -N", which with GNU head
    // leaves out the last N bytes.
    if (const int added = analysis.judgement.line_end_appended) {
        if (analysis.judgement.verdict == Verdict::cooked)
            return "repair it; the repair drops the LF at its end: kelbrin " + file + " OUTFILE";
        return "drop the " + std::string(added == 1 ? "LF" : "CR LF") + " at its end: kelbrin " + file +
               " OUTFILE (from a pipe: head -c -" + std::to_string(added) + ")";
    }
    if (analysis.judgement.remedy == Remedy::none) {
        if (analysis.judgement.verdict == Verdict::cut_short)
            return "it cannot be repaired: the rest of it is gone; get a whole copy";
        std::string advice = "no repair makes it whole: what would tell where the bytes belong is gone; get a whole "
                             "copy (sent in binary mode)";
        // The way around the verdict is offered only where careful cooking was read from the line
        // endings and is less than sure, so blind cooking stays possible. With structure or frames
        // as proof, the plain repair would take CRs that belong there.
        if (analysis.judgement.verdict == Verdict::cooked_carefully && analysis.judgement.sureness != Sureness::sure &&
            analysis.judgement.basis == Basis::line_endings)
            advice += "; if it was cooked blindly after all, kelbrin --any-verdict " + file +
                      " OUTFILE repairs it: check the result with its own tools";
        return advice;
    }
    // The remedy is something other than none from here on, so the cases that still say "no
    // repair" are for verdicts whose remedy is not the guided one.
    switch (analysis.judgement.verdict) {
    case Verdict::damaged:
        if (analysis.judgement.remedy == Remedy::guided)
            return "if lost CRs are all its damage, the guided repair puts them back: kelbrin -g " + file + " OUTFILE";
        return "no repair makes it whole; get a whole copy (sent in binary mode)";
    case Verdict::cooked: return "repair it: kelbrin " + file + " OUTFILE";
    // A run takes one CR out of CR CR LF, hence two runs with a file in between. The && keeps the
    // second from running on the output of a failed first.
    case Verdict::cooked_twice: return "repair it twice: kelbrin " + file + " ONCE && kelbrin ONCE OUTFILE";
    case Verdict::cooked_carefully:
        return "the plain repair would also remove the CRs that belong there; use the guided repair: kelbrin -g " +
               file + " OUTFILE";
    case Verdict::crs_lost: return "the guided repair puts the lost CRs back: kelbrin -g " + file + " OUTFILE";
    case Verdict::cut_short: return "it cannot be repaired: the rest of it is gone; get a whole copy";
    case Verdict::text_crlf: return "leave it as it is: CR LF line endings are right for text";
    case Verdict::not_sure: return "leave it as it is, or compare it with another copy";
    case Verdict::every_cr_to_lf:
    case Verdict::crs_removed:
    case Verdict::cr_nul_lost:
    case Verdict::line_end_appended:
        // These verdicts usually leave nothing to tell where the bytes belong, so the remedy and
        // not the verdict decides whether -g is suggested.
        if (analysis.judgement.remedy == Remedy::guided)  // its format's checksums showed -g restores it
            return "the guided repair restores it: kelbrin -g " + file + " OUTFILE";
        return "no repair makes it whole; get a whole copy (sent in binary mode)";
    case Verdict::not_damaged:
    case Verdict::nothing_to_repair: return "leave it as it is";
    }
    return "";
}

std::string describe_stream(const FrameHeader& header)
{
    char text[96];
    // The version is held times ten: 10 gives "1", 20 gives "2", and 25 divides down to 2 and gets
    // ".5" added. The longest text, with free format and stereo, is about 50 characters and fits
    // the buffer; snprintf would cut a longer one.
    const int version = header.version_x10;
    std::snprintf(text, sizeof text, "MPEG %d%s Layer %s, %s%d Hz, %s", version / 10, version == 25 ? ".5" : "",
                  header.layer == 1 ? "I" : header.layer == 2 ? "II" : "III",
                  header.free_format ? "free format, " : "", header.sample_rate, header.mono ? "mono" : "stereo");
    return text;
}

std::string describe_streams(const FrameReport& report)
{
    // With no streams listed, report.first must hold a header. describe_frames() sees to that by
    // calling this only for a report whose found() is true.
    std::string text = describe_stream(report.streams.empty() ? *report.first : report.streams.front().header);
    if (report.stream_count <= 1)
        return text;
    for (std::size_t i = 1; i < report.streams.size(); ++i)
        text += ", then " + describe_stream(report.streams[i].header);
    return text + " (" + with_commas(report.stream_count) + " streams)";
}

// Returns an empty string when there are no tags, which the caller uses to leave out the separator
// as well. An ID3v2 size that points past the end is worded apart, since those bytes are not all
// in the file.
std::string describe_tags(const FrameReport& report)
{
    std::string tags;
    auto add = [&](const std::string& tag) { tags += (tags.empty() ? "" : ", ") + tag; };
    const std::string id3v2 = report.id3v2_tags > 1 ? std::to_string(report.id3v2_tags) + " ID3v2 tags" : "ID3v2 tag";
    if (report.id3v2_past_end)
        add("an ID3v2 tag whose size (" + count_of(report.id3v2_bytes, "byte", "bytes") +
            ") points past the end of the file");
    else if (report.id3v2_bytes > 0)
        add(id3v2 + " of " + count_of(report.id3v2_bytes, "byte", "bytes"));
    if (report.tag_bytes_between > 0)
        add("tags of " + count_of(report.tag_bytes_between, "byte", "bytes") + " between frames");
    if (report.ape_bytes > 0)
        add("APE tag of " + count_of(report.ape_bytes, "byte", "bytes"));
    if (report.lyrics3_bytes > 0)
        add("Lyrics3 tag of " + count_of(report.lyrics3_bytes, "byte", "bytes"));
    if (report.id3v1)
        add("ID3v1 tag");
    return tags;
}

// "now" and "once repaired" side by side.
// "  WHAT (it is shorter than it says)", with when, or nothing.
std::string tag_short_line(const char* what, std::uint64_t now, std::uint64_t repaired)
{
    // The counts serve only as yes or no. Both zero drops the whole line, one of them set names
    // the state it was seen in, and both set need no "when" since the line holds either way.
    if (now + repaired == 0)
        return {};
    return std::string("  ") + what + " (it is shorter than it says)" +
           (now && repaired ? "" : now ? " now" : " once repaired") + "\n";
}

std::string both(std::uint64_t now, std::uint64_t repaired, std::string (*say)(std::uint64_t))
{
    return say(now) + " now, " + say(repaired) + " once repaired";
}

std::string plain_number(std::uint64_t number)
{
    return with_commas(number);
}

// What the info header of each walk says, and whether the frames found match it.
std::string describe_declared(const FrameReport& now, const FrameReport& repaired)
{
    // The frames found by a walk are compared with the count that same walk read, since cooking
    // can damage the header as well as the frames.
    const bool matches_now = now.declared_frames && now.first_stream_frames() == *now.declared_frames;
    const bool matches_repaired =
        repaired.declared_frames && repaired.first_stream_frames() == *repaired.declared_frames;
    // One shared clause is enough when both walks read the same count from the same kind of
    // header. With 1,000 declared, 640 frames now and 1,000 once repaired it ends in "matches once
    // repaired only". The names are compared by content because equal text may sit at different
    // addresses.
    if (now.declared_frames && repaired.declared_frames && *now.declared_frames == *repaired.declared_frames &&
        std::strcmp(now.declared_by, repaired.declared_by) == 0) {
        return std::string("; the ") + now.declared_by + " header says " + with_commas(*now.declared_frames) +
               ": " +
               (matches_now && matches_repaired ? "matches both"
                : matches_repaired             ? "matches once repaired only"
                : matches_now                  ? "matches now only"
                                               : "matches neither");
    }
    // Used when the two walks disagree or only one found a count, so either side may be without
    // one and has to say so.
    auto one = [](const FrameReport& report, bool matches, const char* when) {
        if (!report.declared_frames)
            return std::string(when) + " no frame count in an info header";
        return std::string(when) + " the " + report.declared_by + " header says " +
               with_commas(*report.declared_frames) + (matches ? " (matches)" : " (does not match)");
    };
    if (!now.declared_frames && !repaired.declared_frames)
        return "";
    return "; " + one(now, matches_now, "now") + ", " + one(repaired, matches_repaired, "once repaired");
}

const char* soundness_word(Soundness soundness)
{
    return soundness == Soundness::whole ? "whole" : soundness == Soundness::broken ? "broken" : "not known";
}

// What the format's own check found, where one recognised the file.
std::string describe_structure(const StructureCheck& structure)
{
    if (!structure.recognised())
        return "";
    std::string text = std::string("  ") + structure.format + (structure.complete ? " data" : " signature") + ": " +
                       soundness_word(structure.as_is) + " now";
    // The intact length is given only for a broken structure with at least one good byte; "intact
    // up to byte 0" would tell nothing.
    if (structure.as_is == Soundness::broken && structure.intact_bytes > 0)
        text += " (intact up to byte " + with_commas(structure.intact_bytes) + ")";
    text += std::string(", ") + soundness_word(structure.repaired) + " once repaired";
    if (structure.short_units > 0 && structure.bytes_missing > 0)
        text += "; " + count_of(structure.short_units, structure.unit, structure.unit) + " short by " +
                count_of(structure.bytes_missing, "byte", "bytes");
    return text + "\n";
}

std::string describe_frames(const Analysis& analysis)
{
    const FrameReport& now = analysis.as_is;
    const FrameReport& repaired = analysis.repaired;
    if (!now.found() && !repaired.found())
        return "  MPEG audio: none found\n";
    // Streams and tags are described from the repaired walk where it found audio, and from the
    // file as it is otherwise. The figures below still show both states side by side.
    const FrameReport& known = repaired.found() ? repaired : now;
    std::string text = "  MPEG audio: " + describe_streams(known);
    if (const std::string tags = describe_tags(known); !tags.empty())
        text += "; " + tags;
    text += "\n";
    text += "  frames: " + both(now.frames, repaired.frames, plain_number) + describe_declared(now, repaired) + "\n";
    text += "  frame chain breaks " + both(now.chain_breaks, repaired.chain_breaks, times) + "\n";
    if (now.short_frames + repaired.short_frames > 0)
        text += "  frames a few bytes short: " + both(now.short_frames, repaired.short_frames, plain_number) + "\n";
    text += tag_short_line("a tag ends inside what follows it", now.tags_short, repaired.tags_short);
    text += tag_short_line("a tag at the end comes up short", now.end_tags_short, repaired.end_tags_short);
    text += "  bytes outside frames: " + both(now.bytes_outside_frames, repaired.bytes_outside_frames, plain_number) +
            "\n";
    if (const int added = analysis.judgement.line_end_appended)
        text += std::string("  ") + (added == 1 ? "an LF" : "a CR LF") +
                " follows the last frame or tag: a line-based client appended it; it is no part of the audio\n";
    if (now.last_frame_truncated || repaired.last_frame_truncated)
        text += std::string("  the last frame is cut short") +
                (now.last_frame_truncated && repaired.last_frame_truncated ? ""
                 : now.last_frame_truncated                                ? " (now only)"
                                                                           : " (once repaired only)") +
                "\n";
    return text;
}

}  // namespace

// examine() starts from this status and uses it to decide whether the file needs a second reading,
// so a change here also changes which files are previewed. An appended line end counts as success
// before the remedy is looked at, because a repair the user can run takes care of it.
int exit_status_for(const Judgement& judgement)
{
    if (judgement.line_end_appended > 0)  // the plain repair drops it
        return exit_success;
    switch (judgement.remedy) {
    case Remedy::plain:
    case Remedy::plain_twice: return exit_success;
    case Remedy::guided: return exit_needs_guided_repair;
    case Remedy::none: return exit_beyond_repair;
    case Remedy::none_needed: return exit_leave_alone;
    }
    return exit_beyond_repair;
}

namespace {

// "kelbrin: NAME: verdict: reason; ", as a refusal starts.
std::string verdict_said(const std::string& shown, const Analysis& analysis)
{
    return "kelbrin: " + shown + ": " + verdict_name(analysis.judgement.verdict) + ": " + reason_for(analysis) + "; ";
}

}  // namespace

// An empty string means no objection. Only the remedies none and plain_twice are refused; a file
// that needs no repair or the plain one is not stopped here.
std::string refusal_for(const std::string& path, const Analysis& analysis)
{
    const Remedy remedy = analysis.judgement.remedy;
    if (remedy != Remedy::none && remedy != Remedy::plain_twice)
        return "";
    std::string text = verdict_said(shown_name(path), analysis);
    text += remedy == Remedy::plain_twice            ? "it needs the plain repair twice, not the guided one"
            : analysis.judgement.line_end_appended > 0 ? "the plain repair drops the line end: kelbrin " +
                                                             quoted(path) + " OUTFILE"
                                                       : "no repair makes it whole";
    return text + "; nothing written";
}

// The advice has to hold a command that can be run, so standard input is passed on as "-" while
// the start of the message keeps the shown name. The wording depends on already_written, as output
// sent to a pipe cannot be taken back once the verdict is known.
std::string plain_refusal_for(const std::string& path, const Analysis& analysis, bool already_written,
                              bool from_standard_input, const std::string& repair)
{
    std::string text = verdict_said(shown_name(path), analysis);
    text += already_written ? repair + " on standard output is wrong for it: " : "nothing written: ";
    text += advice_for(from_standard_input ? "-" : path, analysis);
    if (analysis.judgement.remedy == Remedy::none_needed)
        text += " (--any-verdict writes the plain repair anyway)";
    return text;
}

namespace {

// What the encoder's music CRC says of the audio as -g would first write
// it. Where it differs, -g writing a file chooses the guessed frames again
// by it (a pipe cannot be written over).
std::string preview_music_clause(const guided::GuidedPlan& plan)
{
    switch (plan.music) {
    case guided::MusicCheck::absent: break;
    case guided::MusicCheck::confirms:
    case guided::MusicCheck::confirms_after_search: return "; the encoder's music CRC confirms the audio";
    // A match that took the wide search is worded like a mismatch: it is not reported as a
    // confirmation.
    case guided::MusicCheck::matches_after_wide_search:
    case guided::MusicCheck::differs:
        return "; the encoder's music CRC does not confirm the audio (-g writing a file chooses the guessed frames again by it)";
    }
    return "";
}

// A file -g recognised but could not even try: the format's reason, not
// the verdict's (whose "no repair" would blame the file).
std::string advice_with_preview(const std::string& path, const Analysis& analysis, const guided::GuidedPlan* preview)
{
    // The preview knows more than the verdict here: -g recognised the format and gave its own
    // reason for not restoring the file. Without a preview, or with any other outcome, the general
    // advice applies.
    if (preview && preview->format.verdict == formats::Verdict::located)
        return std::string("-g does not restore ") + preview->format.format +
               " files; get a whole copy (sent in binary mode)";
    if (preview && (preview->format.verdict == formats::Verdict::too_large ||
                    preview->format.verdict == formats::Verdict::not_built_in))
        return std::string("-g cannot restore this ") + preview->format.format + " file (" + preview->format.note +
               "); get a whole copy (sent in binary mode)";
    return advice_for(path, analysis);
}

std::string describe_guided_preview(const guided::GuidedPlan& plan)
{
    // A recognised format brings its own report lines, and the frame counts below do not apply to
    // it.
    if (plan.format.recognised()) {
        std::string text;
        for (const std::string& line : formats::report_lines(plan.format))
            text += "  " + line + "\n";
        return text;
    }
    // Both counts must be zero: short frames that were found but not judged still deserve their
    // own line below.
    if (plan.frames_made_whole == 0 && plan.frames_not_judged == 0)
        return "  the guided repair would find no frame that comes up short\n";
    std::string text;
    if (plan.frames_made_whole > 0)
        text += "  the guided repair would make " + count_of(plan.frames_made_whole, "frame", "frames") + " whole: " +
                count_of(plan.spots_decided, "spot", "spots") + " decided by the bitstream, " +
                with_commas(plan.spots_guessed) + " guessed" + preview_music_clause(plan) + "\n";
    if (plan.frames_not_judged > 0)
        text += "  " + count_of(plan.frames_not_judged, "short frame", "short frames") +
                " would not be judged: too many ways to place their CRs for the work allowed\n";
    return text;
}

}  // namespace

// A null guided_preview means no preview was made or its result was dropped, and both the preview
// lines and the advice then rest on the analysis alone. The describe functions end their own lines
// or return nothing, so a part that does not apply leaves no blank line.
std::string format_report(const std::string& path, const Analysis& analysis, const guided::GuidedPlan* guided_preview,
                          bool from_standard_input)
{
    const LineEndingCounts& counts = analysis.line_endings;
    std::string text = shown_name(path) + ": " + verdict_name(analysis.judgement.verdict) + "\n";
    text += "  line endings: " + count_of(counts.crlf_pairs, "CR LF pair", "CR LF pairs");
    if (counts.lfs_after_cr_cr > 0)
        text += " (" + with_commas(counts.lfs_after_cr_cr) + " after another CR)";
    text += ", " + count_of(counts.bare_lfs(), "bare LF", "bare LFs") + ", " +
            count_of(counts.lone_crs(), "lone CR", "lone CRs") + "\n";
    text += "  " + reason_for(analysis) + "\n";
    text += describe_structure(analysis.structure);
    text += describe_frames(analysis);
    if (guided_preview)
        text += describe_guided_preview(*guided_preview);
    text += "  what to do: " + advice_with_preview(from_standard_input ? "-" : path, analysis, guided_preview) + "\n";
    return text;
}

namespace {

// Connects the walk to the jobs. The verdict counts, the failure count and the any_ flags change
// only in report() and fail(), which run as OrderedJobs reports; examine(), which may run on
// several threads at once, must leave them alone and return what it finds.
class CheckRun : public TreeVisitor {
public:
    explicit CheckRun(const Options& options) : options_(options), progress_(options.quiet), jobs_(options.jobs) {}

    void operand(const std::string& path) override
    {
        if (path == "-")
            check({.kind = Source::Kind::standard_input, .shown = messages::standard_input_name}, nullptr);
        else
            check({.kind = Source::Kind::path, .shown = path, .name = path}, nullptr);
    }

    void file(const WalkedEntry& entry) override
    {
        // The Source holds only a pointer to the directory, so entry.keep_open has to travel with
        // the job, which may run after the walk has moved on.
        check({.kind = Source::Kind::entry,
               .shown = entry.shown,
               .directory = &entry.directory,
               .name = entry.name,
               .listed = entry.listed},
              entry.keep_open);
    }

    // Links and special files met in a walk are left out, as is a directory
    // that cannot be walked twice.
    void skipped(const std::string&, const std::string&) override {}

    void error(const std::string& message) override
    {
        // Queued like a file's report, so the message appears at its place in the walk and not
        // ahead of files still being checked. The text is captured by value because the reference
        // may be gone when the report runs.
        jobs_.add_report([this, message] { fail(message); });
    }

    int finish()
    {
        // The counts and flags read below are filled in by the reports, so they are complete only
        // once the queue is empty.
        jobs_.drain();
        // A tree's reports run long: what was found, in a line at the end.
        if (options_.recursive && !options_.quiet) {
            // Adds up the verdicts, so files that failed are not among the checked ones: three
            // cooked, two not damaged and one unreadable give "Files checked: 5 (cooked: 3, not
            // damaged: 2), failed: 1."
            int checked = 0;
            std::string kinds;
            for (const auto& [verdict, count] : verdicts_) {
                checked += count;
                kinds += (kinds.empty() ? " (" : ", ") + verdict + ": " + std::to_string(count);
            }
            std::printf("Files checked: %d%s, failed: %d.\n", checked, kinds.empty() ? "" : (kinds + ")").c_str(),
                        failed_);
        }
        // One status stands for the whole run, and the gravest wins: nine files the plain repair
        // mends and one that needs the guided repair give exit_needs_guided_repair. A run that
        // checked nothing and met no error also ends in success.
        return any_error_ ? exit_failure
               : any_beyond_repair_ ? exit_beyond_repair
               : any_guided_ ? exit_needs_guided_repair
               : any_left_alone_ ? exit_leave_alone
                                 : exit_success;
    }

private:
    // What the check of one file found.
    struct Examined {
        std::string shown;
        bool left_out = false;  // met in a walk and not a regular file (any more)
        std::string failure;    // "kelbrin: FILE: reason", when it failed
        Analysis analysis{};
        // Must agree with analysis.judgement.remedy: the report's advice comes from the remedy,
        // the run's exit status from this. examine() changes both together when a preview corrects
        // the judgement.
        int status = exit_success;
        bool previewed = false;  // plan holds what -g would do
        guided::GuidedPlan plan{};
        bool from_standard_input = false;
    };

    // Each file's check runs on a thread of its own with -j (its directory
    // held open until it is done) and is reported in the order of the files.
    void check(const Source& source, std::shared_ptr<const Directory> keep_open)
    {
        // Taken while the file is queued and not inside the job, so the numbers follow the order
        // of the walk whichever job starts first.
        const int number = ++file_number_;
        jobs_.add([this, source, number, keep_open = std::move(keep_open)]() -> OrderedJobs::Report {
            // Held by shared_ptr, so the result lives until its report has run and the closure can
            // be copied.
            auto examined = std::make_shared<Examined>(examine(source, number));
            return [this, examined] { report(*examined); };
        });
    }

    Examined examine(const Source& source, int number)
    {
        Examined examined;
        examined.shown = source.shown;
        examined.from_standard_input = source.kind == Source::Kind::standard_input;
        OpenedSource opened = open_source(source);
        // The message is stored even for a file that is left out; report() looks at left_out first
        // and then prints nothing.
        if (opened.stop) {
            examined.left_out = opened.stop->result == Result::left_alone;
            examined.failure = opened.stop->message;
            return examined;
        }
        // With -r the number of files is not known while the walk is still going on, so 1 is
        // passed as the total.
        progress_.begin_file(source.shown, opened.status.size, number,
                             options_.recursive ? 1 : static_cast<int>(options_.files.size()));
        examined.analysis = analyze_stream(opened.file, [&](std::uint64_t done) { progress_.update(done); }, opened.status.size);
        if (examined.analysis.read_error != 0) {
            examined.failure = "kelbrin: " + shown_name(source.shown) + ": " + error_text(examined.analysis.read_error);
            return examined;
        }
        // A first status from the analysis alone. The previews below can turn "guided" into
        // "beyond repair", or the other way round.
        examined.status = exit_status_for(examined.analysis.judgement);
        // What -g would do, found by doing it into nothing (standard input
        // cannot be read a second time). For a file of the format layer it
        // decides the status too: -g restores it whole, or nothing does.
        const bool needs_guided = examined.status == exit_needs_guided_repair;
        // For a recognised format the remedy "guided" is still a claim to be tested, and the
        // preview decides it. For MPEG audio the preview only adds lines to the report.
        const bool by_format = needs_guided && examined.analysis.structure.recognised();
        // A damaged file of a format the layer only locates: where -g finds the damage.
        // (Also one with no CR LF pair, or none but those of a part the
        // layer's walk starts after: whatever it locates is the file's own.)
        const bool may_be_damaged = examined.status == exit_beyond_repair ||
                                    (examined.status == exit_leave_alone && examined.analysis.line_endings.lfs > 0);
        // The head is read again only where the answer could change the result. Otherwise the
        // empty LocatedHead switches off both tests that use it.
        const LocatedHead located =
            may_be_damaged && !examined.from_standard_input ? located_head(source) : LocatedHead{};
        // For a file so far judged fine, the CR LF pairs must not exceed those its head accounts
        // for: with one such pair in the head, a file holding one is examined further, and one
        // holding two keeps its verdict.
        const bool to_locate = located.only && (examined.status == exit_beyond_repair ||
                                                examined.analysis.line_endings.crlf_pairs <= located.own_crlf_pairs);
        // A file of a format -g restores that was too large for the
        // verdicts to hold: only -g's own reading says whether it restores it.
        const bool format_unjudged = examined.status == exit_beyond_repair && !examined.analysis.structure.recognised() &&
                                     located.kind != formats::Kind::none && !located.only;
        // With -q a preview is still made where it can change the exit status. It is skipped for
        // MPEG audio, where it would only fill lines that nobody sees.
        examined.previewed = (by_format || to_locate || format_unjudged || (needs_guided && !options_.quiet)) &&
                             !examined.from_standard_input;
        if (examined.previewed) {
            if (const int preview_error = preview_guided_repair(source, opened.status, examined.plan)) {
                examined.failure = "kelbrin: " + shown_name(source.shown) + ": " + error_text(preview_error);
                return examined;
            }
            // Damage located: no repair makes the file whole. None: nothing to report.
            if (to_locate && examined.plan.format.verdict == formats::Verdict::located) {
                // A file its line endings called whole (it holds no CR LF pair) is damaged after all.
                if (examined.status == exit_leave_alone) {
                    // Rewrites the judgement so that the report agrees with the new status. Basis
                    // structure together with remedy none leads reason_for() to reason_for_loss(),
                    // whose default case words a damaged file.
                    examined.analysis.judgement.verdict = Verdict::damaged;
                    examined.analysis.judgement.basis = Basis::structure;
                    examined.analysis.judgement.sureness = Sureness::sure;
                    // The analysis may not have recognised the format itself, so the names come
                    // from the plan. Setting complete makes the report say "data" instead of
                    // "signature", and both states set to broken give the lead-in "is broken as it
                    // is and once repaired".
                    StructureCheck& structure = examined.analysis.structure;
                    structure.format = examined.plan.format.format;
                    structure.unit = examined.plan.format.unit_name;
                    structure.complete = true;
                    structure.as_is = structure.repaired = Soundness::broken;
                }
                examined.analysis.judgement.remedy = Remedy::none;
                examined.status = exit_beyond_repair;
            } else if (to_locate && !needs_guided) {
                // With nothing located, the plan is dropped from the report, and the verdict,
                // remedy and status stay as the analysis left them.
                examined.previewed = false;
            }
            if (format_unjudged && examined.plan.format.made_whole()) {
                // The analysis had ruled out a repair, but the trial run made the file whole, so
                // remedy and status are raised together.
                examined.analysis.judgement.remedy = Remedy::guided;
                examined.status = exit_needs_guided_repair;
            }
            // Not restored, too large to hold or not built in: -g writes nothing for it either.
            if (by_format && !examined.plan.format.made_whole()) {
                examined.analysis.judgement.remedy = Remedy::none;
                examined.status = exit_beyond_repair;
            }
        }
        return examined;
    }

    void report(const Examined& examined)
    {
        // The progress line has to go before anything is printed, or the report would run into it.
        progress_.clear();
        if (examined.left_out)
            return;
        if (!examined.failure.empty()) {
            fail(examined.failure);
            return;
        }
        // Counting comes before the test for -q, so a quiet run still ends with the right exit
        // status.
        count_verdict(verdict_name(examined.analysis.judgement.verdict));
        any_beyond_repair_ = any_beyond_repair_ || examined.status == exit_beyond_repair;
        any_guided_ = any_guided_ || examined.status == exit_needs_guided_repair;
        any_left_alone_ = any_left_alone_ || examined.status == exit_leave_alone;
        if (options_.quiet)
            return;
        std::fputs(format_report(examined.shown, examined.analysis, examined.previewed ? &examined.plan : nullptr,
                                 examined.from_standard_input).c_str(), stdout);
    }

    void fail(const std::string& message)
    {
        progress_.clear();
        report_error(message);
        any_error_ = true;
        ++failed_;
    }

    // The default values mean that nothing is known of the head: with kind none and only false,
    // neither to_locate nor format_unjudged can hold.
    struct LocatedHead {
        formats::Kind kind = formats::Kind::none;
        bool only = false;  // a format the layer only locates
        std::size_t own_crlf_pairs = 0;
    };

    // Whether the file is of a format the layer only locates, by its head,
    // and the CR LF pairs its head holds that the layer's walk starts
    // after: a short second reading (not located when it cannot be read).
    static LocatedHead located_head(const Source& source)
    {
        OpenedSource again = open_source(source);
        if (again.stop)
            return {};
        std::array<unsigned char, formats::own_crlf_head> head{};
        std::size_t got = 0;
        // A read may return fewer bytes than asked for, so the loop goes on until the head is
        // full, the file ends or a read fails. A short file is judged by the bytes that came.
        while (got < head.size()) {
            const ReadResult read = again.file.read(head.data() + got, head.size() - got);
            if (read.error != 0 || read.size == 0)
                break;
            got += read.size;
        }
        // Recognition is given at most head_needed bytes, while the pair count below sees all that
        // was read. Taking the smaller number keeps the view inside what a short file delivered.
        const formats::Kind kind = formats::recognise({head.data(), std::min(got, formats::head_needed)});
        return {kind, formats::located_only(kind), formats::own_crlf_pairs(kind, {head.data(), got})};
    }

    // What -g would do to the file, found by running it with its output
    // thrown away: a second reading of the same file. 0, or the failure.
    static int preview_guided_repair(const Source& source, const FileStatus& first, guided::GuidedPlan& plan)
    {
        OpenedSource again = open_source(source);
        // Zero means success to the caller, so a source that stopped without an error number must
        // still give a failure.
        if (again.stop)
            return again.stop->error != 0 ? again.stop->error : missing_file_error();
        // The name may lead to another file by the second opening. A plan made from that one would
        // be reported beside the analysis of the first, so a changed identity counts as the file
        // having gone.
        if (again.status.identity != first.identity)
            return missing_file_error();
        DiscardingSink nowhere;
        return guided_copy(again.file, nowhere, guided_options(again.status.size), plan).error;
    }

    void count_verdict(const std::string& verdict)
    {
        // A plain search is enough, as there are no more entries than verdict_name() has words.
        // The return after counting is needed, or the verdict would be added a second time below.
        for (auto& [known, count] : verdicts_)
            if (known == verdict) {
                ++count;
                return;
            }
        verdicts_.emplace_back(verdict, 1);
    }

    // Held by reference, so the Options must outlive this object and the jobs that read it;
    // check_files() keeps them alive for the whole run.
    const Options& options_;
    ProgressLine progress_;
    std::vector<std::pair<std::string, int>> verdicts_;  // in the order first met
    int failed_ = 0;
    int file_number_ = 0;
    bool any_error_ = false;
    bool any_beyond_repair_ = false;
    bool any_guided_ = false;
    bool any_left_alone_ = false;
    OrderedJobs jobs_;  // last: its threads end before the rest goes
};

}  // namespace

int check_files(const Options& options)
{
    // The walk queues the files and finish() waits for their reports, so the status must come from
    // finish() and not from the walk.
    CheckRun run(options);
    walk_operands(options.files, options.recursive, run);
    return run.finish();
}

}  // namespace kelbrin
