#include "check.h"

#include "driver.h"
#include "progress.h"
#include "../analysis/analyze_stream.h"
#include "guided/guided_copy.h"
#include "platform/files.h"
#include "platform/system_error.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace kelbrin {

namespace {

// 1234567 -> "1,234,567"
std::string with_commas(std::uint64_t number)
{
    const std::string digits = std::to_string(number);
    std::string grouped;
    for (std::size_t i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            grouped += ',';
        grouped += digits[i];
    }
    return grouped;
}

std::string count_of(std::uint64_t number, const char* singular, const char* plural)
{
    return with_commas(number) + " " + (number == 1 ? singular : plural);
}

std::string times(std::uint64_t number)
{
    return count_of(number, "time", "times");
}

const char* verdict_name(Verdict verdict)
{
    switch (verdict) {
    case Verdict::cooked: return "cooked";
    case Verdict::cooked_carefully: return "cooked carefully";
    case Verdict::cooked_twice: return "cooked twice";
    case Verdict::crs_lost: return "CRs lost";
    case Verdict::cut_short: return "cut short";
    case Verdict::not_damaged: return "not damaged";
    case Verdict::nothing_to_repair: return "nothing to repair";
    case Verdict::text_crlf: return "text with CR LF line endings";
    }
    return "?";
}

// "(sure)", "(fairly sure: ...)": how sure, from the evidence used.
std::string sureness_of(const Judgement& judgement, const char* chance_of_what)
{
    if (judgement.odds_against_chance > 0 && judgement.odds_against_chance < 1e9)
        return std::string(" (fairly sure: ") + chance_of_what + " would look like this once in " +
               with_commas(static_cast<std::uint64_t>(std::llround(judgement.odds_against_chance))) + ")";
    switch (judgement.sureness) {
    case Sureness::sure: return " (sure)";
    case Sureness::fairly_sure: return " (fairly sure)";
    case Sureness::likely: return " (likely)";
    case Sureness::unsure:
        return judgement.basis == Basis::line_endings && judgement.odds_against_chance == 0
                   ? " (not sure: its bytes are not random-like, so this proves little)"
                   : " (not sure)";
    }
    return "";
}

std::string short_frames_of(const FrameReport& report)
{
    if (report.short_frames == 0)
        return "a tag comes up short by the bytes missing and ends inside the first frame";
    std::string text = count_of(report.short_frames, "frame comes", "frames come") +
                       " up short by exactly the bytes missing";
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

// Why the verdict, and how sure it is.
std::string reason_for(const Analysis& analysis)
{
    const LineEndingCounts& counts = analysis.line_endings;
    const Judgement& judgement = analysis.judgement;
    const FrameReport& now = analysis.as_is;
    const FrameReport& repaired = analysis.repaired;
    const bool by_frames = judgement.basis == Basis::frame_chain;
    std::string reason;
    switch (judgement.verdict) {
    case Verdict::nothing_to_repair: return "it has no LF at all";
    case Verdict::text_crlf:
        return "it is text, and " + count_of(counts.crlf_pairs, "line ends", "lines end") + " in CR LF" +
               (counts.bare_lfs() > 0 ? ", " + count_of(counts.bare_lfs(), "in LF", "in LF") : "");
    case Verdict::cut_short:
        if (now.id3v2_past_end && repaired.id3v2_past_end)
            reason = "its ID3v2 tag is " + count_of(now.id3v2_bytes, "byte", "bytes") + " long, the file only " +
                     count_of(now.stream_length, "byte", "bytes");
        else if (now.first_frame_cut && repaired.first_frame_cut)
            reason = "it stops inside its first MPEG audio frame, after " +
                     count_of(now.stream_length, "byte", "bytes");
        else {
            const FrameReport& declaring = now.declared_frames ? now : repaired;
            reason = std::string("its ") + declaring.declared_by + " header says " +
                     count_of(*declaring.declared_frames, "frame", "frames") + ", the file holds " +
                     with_commas(std::max(now.first_stream_frames(), repaired.first_stream_frames()));
        }
        reason += sureness_of(judgement, "");
        if (now.stream_length < 16384)
            reason += "; a text-mode read that stopped at a byte 0x1A (Ctrl-Z) is a likely cause";
        return reason;
    case Verdict::not_damaged:
        if (judgement.basis == Basis::text)
            return "it is text, and its lines end in LF";
        reason = by_frames ? std::string("its frame chain is whole as it is")
                           : count_of(counts.bare_lfs(), "LF does", "LFs do") +
                                 " not follow a CR, and a cooked file has none such";
        if (counts.crlf_pairs > 0)
            reason += "; a repair would still remove " + belong_there(counts.crlf_pairs);
        return reason + sureness_of(judgement, "");
    case Verdict::crs_lost:
        return short_frames_of(now) + ": CR LF became LF" + sureness_of(judgement, "");
    case Verdict::cooked_carefully:
        if (by_frames)
            return "the repair mends the frame chain but for this: once repaired, " + short_frames_of(repaired) +
                   ": the repair removed the CRs of CR LF pairs of its own, which a careful text-mode transfer left" +
                   " as they were" +
                   sureness_of(judgement, "");
        return "every one of its " + with_commas(counts.lfs) + " LFs follows a CR, and never CR CR, where a " +
               "blind text-mode transfer would have left about " + with_commas(counts.crlf_pairs / 256) +
               " CR CR LF" + sureness_of(judgement, "a blind-cooked file");
    case Verdict::cooked_twice:
        reason = counts.lfs == 1 ? std::string("its only LF follows CR CR")
                                 : "every one of its " + with_commas(counts.lfs) + " LFs follows CR CR";
        if (by_frames)
            reason += ", and the frame chain still breaks " + times(repaired.chain_breaks) + " once repaired";
        return reason + sureness_of(judgement, "a file cooked once");
    case Verdict::cooked:
        if (by_frames) {
            reason = "the repair makes the frame chain whole";
            if (repaired.chain_breaks > 0)
                reason = "the repair mends the frame chain";
            if (now.chain_breaks > repaired.chain_breaks)
                reason += ": it breaks " + times(now.chain_breaks) + " now, " + times(repaired.chain_breaks) +
                          " once repaired";
            else  // the frames of the file as it is do not even form a chain
                reason += ": " + count_of(now.bytes_outside_frames, "byte lies", "bytes lie") +
                          " outside frames now, " + with_commas(repaired.bytes_outside_frames) + " once repaired";
            if (counts.bare_lfs() > 0)
                reason += "; " + count_of(counts.bare_lfs(), "LF without a CR does", "LFs without a CR do") +
                          " not outweigh that (a tag written after the transfer may hold " +
                          (counts.bare_lfs() == 1 ? "it)" : "them)");
            return reason + sureness_of(judgement, "");
        }
        if (counts.bare_lfs() > 0)
            return "all but " + with_commas(counts.bare_lfs()) + " of its " + with_commas(counts.lfs) +
                   " LFs follow a CR" + sureness_of(judgement, "");
        reason = counts.lfs == 1 ? std::string("its only LF follows a CR")
                                 : "every one of its " + with_commas(counts.lfs) + " LFs follows a CR";
        return reason + sureness_of(judgement, "a file never cooked");
    }
    return "";
}

// A path as a shell would need it.
std::string quoted(const std::string& path)
{
    const bool plain = !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("._-/+,:=@%", c);
    });
    if (plain)
        return path;
    std::string text = "'";
    for (const char c : path)
        text += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return text + "'";
}

// What to do about it.
std::string advice_for(const std::string& path, const Analysis& analysis)
{
    const std::string file = quoted(path);
    switch (analysis.judgement.verdict) {
    case Verdict::cooked: return "repair it: kelbrin " + file + " OUTFILE";
    case Verdict::cooked_twice: return "repair it twice: kelbrin " + file + " ONCE && kelbrin ONCE OUTFILE";
    case Verdict::cooked_carefully:
        return "the plain repair would also remove the CRs that belong there; use the guided repair: kelbrin -g " +
               file + " OUTFILE";
    case Verdict::crs_lost: return "the guided repair puts the lost CRs back: kelbrin -g " + file + " OUTFILE";
    case Verdict::cut_short: return "it cannot be repaired: the rest of it is gone; get a whole copy";
    case Verdict::text_crlf: return "leave it as it is: CR LF line endings are right for text";
    case Verdict::not_damaged:
    case Verdict::nothing_to_repair: return "leave it as it is";
    }
    return "";
}

std::string describe_stream(const FrameHeader& header)
{
    char text[96];
    const int version = header.version_x10;
    std::snprintf(text, sizeof text, "MPEG %d%s Layer %s, %s%d Hz, %s", version / 10, version == 25 ? ".5" : "",
                  header.layer == 1 ? "I" : header.layer == 2 ? "II" : "III",
                  header.free_format ? "free format, " : "", header.sample_rate, header.mono ? "mono" : "stereo");
    return text;
}

std::string describe_streams(const FrameReport& report)
{
    std::string text = describe_stream(report.streams.empty() ? *report.first : report.streams.front().header);
    if (report.stream_count <= 1)
        return text;
    for (std::size_t i = 1; i < report.streams.size(); ++i)
        text += ", then " + describe_stream(report.streams[i].header);
    return text + " (" + with_commas(report.stream_count) + " streams)";
}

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
    const bool matches_now = now.declared_frames && now.first_stream_frames() == *now.declared_frames;
    const bool matches_repaired =
        repaired.declared_frames && repaired.first_stream_frames() == *repaired.declared_frames;
    if (now.declared_frames && repaired.declared_frames && *now.declared_frames == *repaired.declared_frames &&
        std::strcmp(now.declared_by, repaired.declared_by) == 0) {
        return std::string("; the ") + now.declared_by + " header says " + with_commas(*now.declared_frames) +
               ": " +
               (matches_now && matches_repaired ? "matches both"
                : matches_repaired             ? "matches once repaired only"
                : matches_now                  ? "matches now only"
                                               : "matches neither");
    }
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

std::string describe_frames(const Analysis& analysis)
{
    const FrameReport& now = analysis.as_is;
    const FrameReport& repaired = analysis.repaired;
    if (!now.found() && !repaired.found())
        return "  MPEG audio: none found\n";
    const FrameReport& known = repaired.found() ? repaired : now;
    std::string text = "  MPEG audio: " + describe_streams(known);
    if (const std::string tags = describe_tags(known); !tags.empty())
        text += "; " + tags;
    text += "\n";
    text += "  frames: " + both(now.frames, repaired.frames, plain_number) + describe_declared(now, repaired) + "\n";
    text += "  frame chain breaks " + both(now.chain_breaks, repaired.chain_breaks, times) + "\n";
    if (now.short_frames + repaired.short_frames > 0)
        text += "  frames a few bytes short: " + both(now.short_frames, repaired.short_frames, plain_number) + "\n";
    if (now.tags_short + repaired.tags_short > 0)
        text += std::string("  a tag ends inside the first frame (it is shorter than it says)") +
                (now.tags_short && repaired.tags_short ? ""
                 : now.tags_short                      ? " now"
                                                       : " once repaired") +
                "\n";
    text += "  bytes outside frames: " + both(now.bytes_outside_frames, repaired.bytes_outside_frames, plain_number) +
            "\n";
    if (now.last_frame_truncated || repaired.last_frame_truncated)
        text += std::string("  the last frame is cut short") +
                (now.last_frame_truncated && repaired.last_frame_truncated ? ""
                 : now.last_frame_truncated                                ? " (now only)"
                                                                           : " (once repaired only)") +
                "\n";
    return text;
}

}  // namespace

int exit_status_for(Verdict verdict)
{
    switch (verdict) {
    case Verdict::cooked:
    case Verdict::cooked_twice: return exit_success;
    case Verdict::cooked_carefully:
    case Verdict::crs_lost: return exit_needs_guided_repair;
    case Verdict::cut_short:
    case Verdict::not_damaged:
    case Verdict::nothing_to_repair:
    case Verdict::text_crlf: return exit_leave_alone;
    }
    return exit_leave_alone;
}

namespace {

// What -g would do to the file, found by running it with its output thrown
// away. 0, or the failure of a read.
int preview_guided_repair(const std::string& path, bool walked, guided::GuidedPlan& plan)
{
    OpenFile file;
    FileStatus status;
    if (const int error = walked ? open_walked_for_reading(path, file, status) : open_for_reading(path, file))
        return error;
    DiscardingSink nowhere;
    return guided_copy(file, nowhere, {}, plan).error;
}

std::string describe_guided_preview(const guided::GuidedPlan& plan)
{
    if (plan.format.recognised()) {
        std::string text;
        for (const std::string& line : formats::report_lines(plan.format))
            text += "  " + line + "\n";
        return text;
    }
    if (plan.frames_made_whole == 0)
        return "  the guided repair would find no frame that comes up short\n";
    return "  the guided repair would make " + count_of(plan.frames_made_whole, "frame", "frames") + " whole: " +
           count_of(plan.spots_decided, "spot", "spots") + " decided by the bitstream, " +
           with_commas(plan.spots_guessed) + " guessed\n";
}

}  // namespace

std::string format_report(const std::string& path, const Analysis& analysis, const guided::GuidedPlan* guided_preview)
{
    const LineEndingCounts& counts = analysis.line_endings;
    std::string text = path + ": " + verdict_name(analysis.judgement.verdict) + "\n";
    text += "  line endings: " + count_of(counts.crlf_pairs, "CR LF pair", "CR LF pairs");
    if (counts.lfs_after_cr_cr > 0)
        text += " (" + with_commas(counts.lfs_after_cr_cr) + " after another CR)";
    text += ", " + count_of(counts.bare_lfs(), "bare LF", "bare LFs") + ", " +
            count_of(counts.lone_crs(), "lone CR", "lone CRs") + "\n";
    text += "  " + reason_for(analysis) + "\n";
    text += describe_frames(analysis);
    if (guided_preview)
        text += describe_guided_preview(*guided_preview);
    text += "  what to do: " + advice_for(path, analysis) + "\n";
    return text;
}

int check_files(const Options& options, const std::vector<bool>& met_in_walk)
{
    ProgressLine progress(options.quiet);
    const int count = static_cast<int>(options.files.size());
    bool any_error = false;
    bool any_guided = false;
    bool any_left_alone = false;
    for (int i = 0; i < count; ++i) {
        const std::string& path = options.files[static_cast<std::size_t>(i)];
        const bool walked = static_cast<std::size_t>(i) < met_in_walk.size() && met_in_walk[static_cast<std::size_t>(i)];
        OpenFile file;
        FileStatus status;
        int error = walked ? open_walked_for_reading(path, file, status) : open_for_reading(path, file);
        if (error == 0 && !walked)
            error = status_of(file, status);
        if (error != 0 && walked && status_of_path(path, false, status) == 0 && status.kind == FileKind::symbolic_link)
            continue;
        if (error == 0 && walked && status.kind != FileKind::regular && status.kind != FileKind::directory)
            continue;
        if (error == 0 && status.kind == FileKind::directory)
            error = directory_error();
        Analysis analysis;
        if (error == 0) {
            progress.begin_file(path, status.size, i + 1, count);
            analysis = analyze_stream(file, [&](std::uint64_t done) { progress.update(done); });
            error = analysis.read_error;
        }
        progress.clear();
        if (error != 0) {
            std::fflush(stdout);
            std::fprintf(stderr, "kelbrin: %s: %s\n", path.c_str(), error_text(error).c_str());
            any_error = true;
            continue;
        }
        const int verdict_status = exit_status_for(analysis.judgement.verdict);
        any_guided = any_guided || verdict_status == exit_needs_guided_repair;
        any_left_alone = any_left_alone || verdict_status == exit_leave_alone;
        if (options.quiet)
            continue;
        guided::GuidedPlan plan;
        const bool preview = verdict_status == exit_needs_guided_repair;
        if (preview) {
            if (const int preview_error = preview_guided_repair(path, walked, plan)) {
                std::fflush(stdout);
                std::fprintf(stderr, "kelbrin: %s: %s\n", path.c_str(), error_text(preview_error).c_str());
                any_error = true;
                continue;
            }
        }
        std::fputs(format_report(path, analysis, preview ? &plan : nullptr).c_str(), stdout);
    }
    return any_error ? exit_failure
           : any_guided ? exit_needs_guided_repair
           : any_left_alone ? exit_leave_alone
                            : exit_success;
}

}  // namespace kelbrin
