/*
 * Gathers evidence on a byte stream in one pass and draws a verdict from it. Each chunk is counted
 * and walked as it stands, then repaired in place and walked again, so both views of the file grow
 * side by side. Ending the stream flushes the filter, closes both walks and weighs them together,
 * so it comes once, after the last chunk.
 */
#include "analysis/analyze_stream.h"

#include "repair/repair.h"

#include <algorithm>
#include <cstring>

namespace kelbrin {

void StreamAnalyzer::add_original(const unsigned char* data, std::size_t size)
{
    line_endings_.add(data, size);
    as_is_.add(data, size);
    structure_.add_as_is(data, size);
}

void StreamAnalyzer::add_repaired(const unsigned char* data, std::size_t size)
{
    repaired_.add(data, size);
    structure_.add_repaired(data, size);
}

Analysis StreamAnalyzer::finish()
{
    Analysis analysis;
    analysis.line_endings = line_endings_.counts();
    analysis.as_is = as_is_.finish();
    analysis.repaired = repaired_.finish();
    analysis.structure = structure_.finish();
    analysis.judgement = judge(analysis.line_endings, analysis.as_is, analysis.repaired, analysis.structure);
    // The plain repair chosen without the format's word: where a format can
    // tell at a cost whether it breaks the file, it is asked, and then heard.
    if (analysis.judgement.remedy == Remedy::plain && !analysis.structure.recognised())
        if (StructureCheck closer = structure_.closer_look(); closer.recognised()) {
            // The closer check replaces the first one in the result too, so the structure reported
            // is the one the verdict rests on. A file it finds whole and complete goes from the
            // plain remedy to none needed.
            analysis.structure = closer;
            analysis.judgement = judge(analysis.line_endings, analysis.as_is, analysis.repaired, analysis.structure);
        }
    return analysis;
}

// The original bytes first: the filter works in place.
void StreamJudge::judge_read_area(std::size_t size)
{
    analyzer_.add_original(filter_.read_area(), size);
    const auto repaired = filter_.repair(size);
    analyzer_.add_repaired(repaired.data(), repaired.size());
}

void StreamJudge::add(const unsigned char* data, std::size_t size)
{
    while (size > 0) {
        // At a capacity of 32,768, 70,000 bytes are judged as 32,768, 32,768 and 4,464.
        const std::size_t part = std::min(size, filter_.capacity());
        std::memcpy(filter_.read_area(), data, part);
        judge_read_area(part);
        data += part;
        size -= part;
    }
}

ReadResult StreamJudge::read_from(ByteSource& input)
{
    const ReadResult got = input.read(filter_.read_area(), filter_.capacity());
    if (got.error == 0 && got.size > 0)
        judge_read_area(got.size);
    return got;
}

Analysis StreamJudge::finish()
{
    // Bytes the filter still holds must reach the repaired walk before the analyzer finishes, or
    // the repaired file would seem to lack its tail.
    const auto rest = filter_.finish();
    analyzer_.add_repaired(rest.data(), rest.size());
    Analysis analysis = analyzer_.finish();
    analysis.drunk_spots = filter_.drunk_spots();
    return analysis;
}

Analysis analyze_stream(ByteSource& input, const std::function<void(std::uint64_t)>& on_progress,
                        std::int64_t expected_size)
{
    StreamJudge judge(REPAIR_CHUNK_SIZE, expected_size);
    std::uint64_t bytes_read = 0;
    for (;;) {
        const ReadResult got = judge.read_from(input);
        if (got.error != 0) {
            // Evidence gathered so far is given up: the other fields keep their defaults, so the
            // verdict means nothing when read_error is set.
            Analysis failed;
            failed.read_error = got.error;
            return failed;
        }
        if (got.size == 0)
            return judge.finish();
        bytes_read += got.size;
        if (on_progress)
            on_progress(bytes_read);
    }
}

}  // namespace kelbrin
