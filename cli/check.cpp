#include "check.h"

#include "driver.h"
#include "progress.h"
#include "../analysis/analyze_stream.h"
#include "platform/files.h"
#include "platform/system_error.h"

#include <cmath>
#include <cstdio>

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
    case Verdict::cooked_twice: return "cooked twice";
    case Verdict::not_cooked: return "not cooked";
    case Verdict::nothing_to_repair: return "nothing to repair";
    }
    return "?";
}

// Why the verdict, and how sure it is.
std::string reason_for(const Analysis& analysis)
{
    const LineEndingCounts& counts = analysis.line_endings;
    const Judgement& judgement = analysis.judgement;
    switch (judgement.verdict) {
    case Verdict::nothing_to_repair: return "it has no LF at all";
    case Verdict::not_cooked: {
        std::string reason = count_of(counts.bare_lfs(), "LF does", "LFs do") +
                             " not follow a CR, and a cooked file has none such";
        if (counts.crlf_pairs > 0)
            reason += "; a repair would still remove " + count_of(counts.crlf_pairs, "CR", "CRs") +
                      " that belong there";
        return reason;
    }
    case Verdict::cooked:
    case Verdict::cooked_twice: {
        std::string reason = counts.lfs == 1 ? std::string("its only LF follows ")
                                             : "every one of its " + with_commas(counts.lfs) + " LFs follows ";
        reason += judgement.verdict == Verdict::cooked_twice ? "CR CR: repair it twice" : "a CR";
        if (judgement.odds_against_chance >= 1e9)
            return reason + " (sure)";
        return reason + " (fairly sure: a file never cooked would look like this once in " +
               with_commas(static_cast<std::uint64_t>(std::llround(judgement.odds_against_chance))) + ")";
    }
    }
    return "";
}

std::string describe_stream(const FrameHeader& header)
{
    char text[96];
    const int version = header.version_x10;
    std::snprintf(text, sizeof text, "MPEG %d%s Layer %s, %d Hz, %s", version / 10, version == 25 ? ".5" : "",
                  header.layer == 1 ? "I" : header.layer == 2 ? "II" : "III", header.sample_rate,
                  header.mono ? "mono" : "stereo");
    return text;
}

std::string describe_tags(const FrameReport& report)
{
    std::string tags;
    auto add = [&](const std::string& tag) { tags += (tags.empty() ? "" : ", ") + tag; };
    if (report.id3v2_past_end)
        add("an ID3v2 tag whose size (" + count_of(report.id3v2_bytes, "byte", "bytes") +
            ") points past the end of the file");
    else if (report.id3v2_bytes > 0)
        add("ID3v2 tag of " + count_of(report.id3v2_bytes, "byte", "bytes"));
    if (report.ape_bytes > 0)
        add("APE tag of " + count_of(report.ape_bytes, "byte", "bytes"));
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

std::string describe_frames(const Analysis& analysis)
{
    const FrameReport& now = analysis.as_is;
    const FrameReport& repaired = analysis.repaired;
    if (!now.found() && !repaired.found())
        return "  MPEG audio: none found\n";
    const FrameReport& known = repaired.found() ? repaired : now;
    std::string text = "  MPEG audio: " + describe_stream(*known.first);
    if (const std::string tags = describe_tags(known); !tags.empty())
        text += "; " + tags;
    text += "\n";
    text += "  frames: " + both(now.frames, repaired.frames, plain_number);
    if (known.declared_frames) {
        const std::uint64_t declared = *known.declared_frames;
        text += std::string("; the ") + known.declared_by + " header says " + with_commas(declared) + ": ";
        const bool matches_now = now.frames == declared;
        const bool matches_repaired = repaired.frames == declared;
        text += matches_now && matches_repaired ? "matches both"
                : matches_repaired             ? "matches once repaired only"
                : matches_now                  ? "matches now only"
                                               : "matches neither";
    }
    text += "\n";
    text += "  frame chain breaks " + both(now.chain_breaks, repaired.chain_breaks, times) + "\n";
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

bool looks_cooked(Verdict verdict)
{
    return verdict == Verdict::cooked || verdict == Verdict::cooked_twice;
}

}  // namespace

std::string format_report(const std::string& path, const Analysis& analysis)
{
    const LineEndingCounts& counts = analysis.line_endings;
    std::string text = path + ": " + verdict_name(analysis.judgement.verdict) + "\n";
    text += "  line endings: " + count_of(counts.crlf_pairs, "CR LF pair", "CR LF pairs") + ", " +
            count_of(counts.bare_lfs(), "bare LF", "bare LFs") + ", " +
            count_of(counts.lone_crs(), "lone CR", "lone CRs") + "\n";
    text += "  " + reason_for(analysis) + "\n";
    text += describe_frames(analysis);
    return text;
}

int check_files(const Options& options)
{
    ProgressLine progress(options.quiet);
    const int count = static_cast<int>(options.files.size());
    bool any_error = false;
    bool any_uncooked = false;
    for (int i = 0; i < count; ++i) {
        const std::string& path = options.files[static_cast<std::size_t>(i)];
        OpenFile file;
        FileStatus status;
        int error = open_for_reading(path, file);
        if (error == 0)
            error = status_of(file, status);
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
        any_uncooked = any_uncooked || !looks_cooked(analysis.judgement.verdict);
        if (!options.quiet)
            std::fputs(format_report(path, analysis).c_str(), stdout);
    }
    return any_error ? exit_failure : any_uncooked ? exit_not_cooked : exit_success;
}

}  // namespace kelbrin
