// The analysis of --check on any bytes: no crash, no read outside the
// buffer, no undefined behaviour (the sanitizers watch), and the same answer
// whether the bytes come in one block or in fuzzer-chosen pieces.
#include "analysis/judge.h"
#include "analysis/line_endings.h"
#include "analysis/mpeg_frames.h"
#include "analysis/scan.h"
#include "analysis/structure.h"

#include "fuzz/pieces.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

using kelbrin::fuzzing::consume_read_sizes;
using kelbrin::fuzzing::for_each_piece;
using kelbrin::fuzzing::require;

// Writes one report as a single line to stderr. The two labels used here are both twelve
// characters, so the lines align and differing numbers stand one above the other.
void print(const char* label, const kelbrin::FrameReport& r)
{
    // The casts give %llu and %lld the widths they expect whatever integer types the report holds.
    // A missing declared frame count prints as -1, which keeps it apart from a declared count of
    // 0.
    std::fprintf(stderr,
                 "%s: length %llu frames %llu breaks %llu outside %llu truncated %d declared %lld id3v2 %llu%s "
                 "id3v1 %d ape %llu\n",
                 label, static_cast<unsigned long long>(r.stream_length), static_cast<unsigned long long>(r.frames),
                 static_cast<unsigned long long>(r.chain_breaks), static_cast<unsigned long long>(r.bytes_outside_frames),
                 r.last_frame_truncated, r.declared_frames ? static_cast<long long>(*r.declared_frames) : -1LL,
                 static_cast<unsigned long long>(r.id3v2_bytes), r.id3v2_past_end ? " (past the end)" : "", r.id3v1,
                 static_cast<unsigned long long>(r.ape_bytes));
}

// Compares field by field, so a new field in the report goes unchecked until it is added here. The
// first frame is compared by its length, layer and sample rate only.
bool same(const kelbrin::FrameReport& a, const kelbrin::FrameReport& b)
{
    // The has_value test comes first: once both sides agree and a.first is set, b.first is set too
    // and can be dereferenced. Two reports without a first frame count as equal.
    const bool same_first = a.first.has_value() == b.first.has_value() &&
                            (!a.first || (a.first->length == b.first->length && a.first->layer == b.first->layer &&
                                          a.first->sample_rate == b.first->sample_rate));
    return same_first && a.stream_length == b.stream_length && a.frames == b.frames &&
           a.chain_breaks == b.chain_breaks && a.bytes_outside_frames == b.bytes_outside_frames &&
           a.last_frame_truncated == b.last_frame_truncated && a.declared_frames == b.declared_frames &&
           a.declared_by == b.declared_by && a.id3v2_bytes == b.id3v2_bytes &&
           a.id3v2_past_end == b.id3v2_past_end && a.id3v1 == b.id3v1 && a.ape_bytes == b.ape_bytes &&
           a.id3v2_tags == b.id3v2_tags && a.lyrics3_bytes == b.lyrics3_bytes &&
           a.tag_bytes_between == b.tag_bytes_between && a.short_frames == b.short_frames &&
           a.short_frames_holding_lfs == b.short_frames_holding_lfs && a.bytes_missing == b.bytes_missing &&
           a.long_frames == b.long_frames && a.tags_short == b.tags_short && a.end_tags_short == b.end_tags_short && a.first_frame_cut == b.first_frame_cut && a.bytes_extra == b.bytes_extra && a.stream_count == b.stream_count;
}

}  // namespace

// Runs the same bytes twice through fresh walkers, counters and structure checks, then compares
// the results. Everything is local, so one input cannot influence the next.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider provider(data, size);
    // The piece sizes must be taken before the input, because ConsumeRemainingBytes empties the
    // provider.
    const std::vector<std::size_t> cuts = consume_read_sizes(provider, 6, 40000);
    // A copy of exactly the bytes, so that ASan sees any read past them.
    const std::vector<unsigned char> input = provider.ConsumeRemainingBytes<unsigned char>();

    kelbrin::FrameWalker whole;
    kelbrin::LineEndingCounter whole_counts;
    kelbrin::StructureChecks whole_structure;
    // An empty input still gets here, possibly with a null data() and a size of 0, so each add has
    // to accept that.
    whole.add(input.data(), input.size());
    whole_counts.add(input.data(), input.size());
    // The same bytes serve as both the as-is and the repaired stream, since only independence from
    // the cuts is tested, not the repair.
    whole_structure.add_as_is(input.data(), input.size());
    whole_structure.add_repaired(input.data(), input.size());
    const kelbrin::FrameReport whole_report = whole.finish();

    kelbrin::FrameWalker pieces;
    kelbrin::LineEndingCounter piece_counts;
    kelbrin::StructureChecks piece_structure;
    // With at 5 and piece 3, the block holds bytes 5 to 7 of the input.
    for_each_piece(input.size(), cuts, [&](std::size_t at, std::size_t piece) {
        // Each piece in a buffer of its own size: a read past it is caught.
        const std::vector<unsigned char> block(input.begin() + static_cast<std::ptrdiff_t>(at),
                                               input.begin() + static_cast<std::ptrdiff_t>(at + piece));
        pieces.add(block.data(), block.size());
        piece_counts.add(block.data(), block.size());
        // Here the two streams alternate piece by piece, while the single block run feeds one
        // completely before the other. The results agree only if the checks keep separate state
        // for each stream.
        piece_structure.add_as_is(block.data(), block.size());
        piece_structure.add_repaired(block.data(), block.size());
    });
    const kelbrin::FrameReport piece_report = pieces.finish();
    // Both reports are printed before the abort, as the process ends there and the numbers would
    // be lost.
    if (!same(piece_report, whole_report)) {
        print("in one block", whole_report);
        print("in pieces   ", piece_report);
        std::abort();
    }

    // A third count, made in one call by the portable kernel, is the reference for both counters.
    // Agreement between the two alone would miss a mistake they share.
    const kelbrin::ByteCounts plain = kelbrin::portable_kernel_set().count_bytes(input.data(), input.size(), 0, 0);
    for (const auto& counts : {whole_counts.counts(), piece_counts.counts()}) {
        require(counts.lfs == plain.lfs && counts.crs == plain.crs);
        // A CR ending one piece and an LF starting the next must still count as a pair, so the
        // counter has to carry state across calls.
        require(counts.crlf_pairs == plain.lfs_after_cr && counts.lfs_after_cr_cr == plain.lfs_after_cr_cr);
    }
    // The counts beside CR and 0x1A, and a format's check, whatever the pieces.
    const kelbrin::LineEndingCounts& a = whole_counts.counts();
    const kelbrin::LineEndingCounts& b = piece_counts.counts();
    // These counts are compared only between the two runs, not with the portable kernel's result.
    require(a.cr_nul_pairs == b.cr_nul_pairs && a.beside_cr == b.beside_cr &&
            a.beside_cr_nul_pairs == b.beside_cr_nul_pairs && a.beside_cr_lf_pairs == b.beside_cr_lf_pairs &&
            a.beside_cr_crlf == b.beside_cr_crlf && a.ctrl_zs == b.ctrl_zs && a.beside_ctrl_z == b.beside_ctrl_z);
    const kelbrin::StructureCheck structure = whole_structure.finish();
    const kelbrin::StructureCheck piece_check = piece_structure.finish();
    // The judge call that follows gets two reports already found equal, and its answer is
    // discarded: it only has to return.
    require(structure.as_is == piece_check.as_is && structure.repaired == piece_check.repaired &&
            structure.ends_early == piece_check.ends_early && structure.intact_bytes == piece_check.intact_bytes);
    (void)kelbrin::judge(whole_counts.counts(), whole_report, piece_report, structure);
    // find_sync reads the two bytes after its last position.
    if (input.size() >= 2)
        require(kelbrin::find_sync(input.data(), 0, input.size() - 2) ==
                kelbrin::portable_kernel_set().find_sync(input.data(), 0, input.size() - 2));
    // Failed comparisons do not show in the return value; 0 tells libFuzzer that the input ran
    // normally and may join the corpus.
    return 0;
}
