#include "formats/jpeg/jpeg.h"

#include "formats/jpeg/progressive_scan.h"
#include "formats/jpeg/scan_decoder.h"

#if KELBRIN_HAVE_JPEG
#include <algorithm>
#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE
#include <optional>

#include <jpeglib.h>
#endif

namespace kelbrin::formats::jpeg {

#if !KELBRIN_HAVE_JPEG

bool built_in() { return false; }

Placement place_lost_crs(std::span<const unsigned char>, std::size_t, std::uint64_t) { return {}; }

#else

bool built_in() { return true; }

namespace {

constexpr unsigned char lf = 0x0A;
// Pictures larger than this are not decoded: the pixels kept and the
// checkpoints grow with the picture's area (a 2048 x 2048 picture's pixels,
// YCbCr 4:2:0, take 6 MiB), and so does the time its placement takes.
constexpr std::size_t max_pixels = std::size_t{1} << 22;
// Every 8x8 block takes at least a bit of the data (its DC code): a
// picture that claims more pixels (or coefficients) than 64 a bit cannot be
// whole, and is not decoded at the cost of its claimed size.
constexpr std::size_t max_values_per_byte = 8 * 64;

// At most `most` pixels or coefficients, and no more than `picture_size`
// bytes can hold.
std::size_t allowed_by_size(std::size_t most, std::size_t picture_size)
{
    return std::min(most, picture_size > most / max_values_per_byte ? most : picture_size * max_values_per_byte);
}

std::size_t pixels_allowed(std::size_t picture_size) { return allowed_by_size(max_pixels, picture_size); }

// The steps across the block edges of units [from, to) with the last
// trial's blocks, as a share of those of the picture as it stands.
double trial_smoothness(const ProgressiveScan& decoder, std::size_t from, std::size_t to)
{
    return static_cast<double>(decoder.edge_steps(from, to, true)) /
           static_cast<double>(std::max<std::uint64_t>(decoder.edge_steps(from, to, false), 1));
}
// A decode's result, its bytes from `cr_added` on a byte further on (a CR
// put in there).
ScanRun shifted_after(ScanRun run, std::size_t cr_added)
{
    for (std::size_t* position : {&run.failed_at, &run.end})
        if (*position != no_position && *position >= cr_added)
            ++*position;
    return run;
}

// LFs compared for each lost CR in entropy-coded data.
constexpr std::size_t candidates_per_loss = 24;
// MCUs decoded after an LF to judge a CR put back before it.
constexpr std::size_t window_mcus = 8;
// A CR put back where it was lost takes away the garbage and the shifted
// DC after it: the steps across block edges drop well below those of the
// picture as it stands.
constexpr double clearly_smoother = 0.95;
// A progressive picture's coefficients are kept from scan to scan (two
// bytes each: 8 MiB for 4 Mi, a 2000 x 1400 picture of YCbCr 4:2:0):
// pictures with more are not decoded, nor pictures that claim more blocks
// than their bytes have bits (allowed_by_size).
constexpr std::size_t max_coefficients = std::size_t{1} << 22;
// Scans of a progressive picture decoded at most: encoders write about
// ten; each costs a pass over every block it covers.
constexpr std::size_t max_progressive_scans = 32;
// The decoding all the scans of a progressive picture may spend, in units
// (blocks) per byte of the picture, whatever blocks it claims (and at most
// most_decode_passes over each block): placing 11 CRs in a 488 KB cover of a
// real photograph took 0.8; no cover of the photographs tried needed more.
constexpr std::uint64_t progressive_units_per_byte = 8;
// LFs of earlier scans tried where a refinement scan shows one of them
// lost a CR, and how many blocks before the one it fails at they may lie;
// how far past where it failed the refinement scan is then decoded (its
// own LF that takes it further than that is taken instead).
constexpr std::size_t earlier_lfs_tried = 8;
constexpr std::size_t earlier_blocks_tried = 512;
constexpr std::size_t earlier_horizon = 1024;
// Decoded scans keep where they stand every so many units, to be decoded
// again from the nearest.
constexpr std::size_t mark_every = 64;
// A DC refinement scan's LFs are each tried over the whole scan (a bit a
// block): passes allowed (within what the picture may spend).
constexpr std::uint64_t refinement_passes = 64;

// --- the final check: libjpeg decodes the restored picture without a word

struct QuietErrors {
    jpeg_error_mgr manager;
    std::jmp_buf escape;
    int warnings = 0;
};

void leave(j_common_ptr info) { std::longjmp(reinterpret_cast<QuietErrors*>(info->err)->escape, 1); }

void count_warning(j_common_ptr info, int level)
{
    if (level < 0)
        ++reinterpret_cast<QuietErrors*>(info->err)->warnings;
}

void say_nothing(j_common_ptr) {}

// The decompressor's state lives in this frame only: longjmp leaves no C++
// object behind.
bool decodes_cleanly(const std::vector<unsigned char>& picture)
{
    jpeg_decompress_struct info{};
    QuietErrors errors{};
    info.err = jpeg_std_error(&errors.manager);
    errors.manager.error_exit = leave;
    errors.manager.emit_message = count_warning;
    errors.manager.output_message = say_nothing;
    std::vector<JSAMPLE> row;
    if (setjmp(errors.escape)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, picture.data(), static_cast<unsigned long>(picture.size()));
    jpeg_read_header(&info, TRUE);
    if (static_cast<std::size_t>(info.image_width) * info.image_height > pixels_allowed(picture.size())) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    // Every code of the data is read whatever the output; the pixels are
    // not looked at, so they are made as cheaply as libjpeg can: an eighth
    // of the size (each block's DC), as they are stored (no colour
    // conversion), not smoothed.
    info.scale_num = 1;
    info.scale_denom = 8;
    info.out_color_space = info.jpeg_color_space;
    info.do_fancy_upsampling = FALSE;
    info.do_block_smoothing = FALSE;
    jpeg_start_decompress(&info);
    row.resize(static_cast<std::size_t>(info.output_width) * static_cast<std::size_t>(info.output_components));
    while (info.output_scanline < info.output_height) {
        JSAMPROW rows[] = {row.data()};
        jpeg_read_scanlines(&info, rows, 1);
    }
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return errors.warnings == 0;
}

// --- the walk over the picture, restoring as it goes

unsigned big_endian16(std::span<const unsigned char> bytes, std::size_t at)
{
    return static_cast<unsigned>(bytes[at] << 8 | bytes[at + 1]);
}

bool is_restart(unsigned char marker) { return marker >= 0xD0 && marker <= 0xD7; }

// Whether a CR may have been lost before byte `q` of entropy-coded data: an
// LF, and not the second byte of a marker (FF 0A).
bool may_take_a_cr(const Bytes& bytes, std::size_t q) { return bytes[q] == lf && bytes[q - 1] != 0xFF; }

class Restorer {
public:
    Restorer(std::span<const unsigned char> picture, std::size_t lost, std::uint64_t passes)
        : picture_(picture), remaining_(lost), passes_(std::min(passes, most_decode_passes))
    {
    }

    Placement place();

private:
    // What was placed before the walk could go no further: not a placement.
    Placement unfinished() const
    {
        return every_one_before_an_lf() ? Placement{false, false, placement_.restore_before} : Placement{};
    }
    // Whether each CR put back stands before an LF of the picture, one an
    // LF, in order, as they must.
    bool every_one_before_an_lf() const
    {
        const auto& before = placement_.restore_before;
        return std::all_of(before.begin(), before.end(),
                           [&](std::size_t at) { return at < picture_.size() && picture_[at] == lf; }) &&
               std::adjacent_find(before.begin(), before.end(), std::greater_equal<>()) == before.end();
    }
    // Moves the picture's bytes before `to` into the restored output.
    void copy_through(std::size_t to)
    {
        restored_.insert(restored_.end(), picture_.begin() + static_cast<std::ptrdiff_t>(copied_),
                         picture_.begin() + static_cast<std::ptrdiff_t>(to));
        copied_ = to;
    }
    void restore_cr_before(std::size_t lf_at)
    {
        copy_through(lf_at);
        restored_.push_back(0x0D);
        placement_.restore_before.push_back(lf_at);
        --remaining_;
    }
    std::span<const unsigned char> rest() const { return picture_.subspan(copied_); }
    // Output positions from `copied_` on are the picture's, shifted.
    std::size_t picture_position(std::size_t output) const { return copied_ + (output - restored_.size()); }

    std::optional<std::size_t> segment(std::size_t at, unsigned char marker);
    bool read_segment(unsigned char marker, std::span<const unsigned char> body);
    std::optional<std::size_t> scan_data(std::size_t at);
    std::optional<std::size_t> progressive_scan_data(std::size_t at);
    bool place_in_progressive_scan(ProgressiveScan& decoder, std::size_t& start, std::vector<ProgressiveState>& states,
                                   std::size_t& end);
    std::size_t quick_progressive_choice(ProgressiveScan& decoder, const Bytes& bytes,
                                         const std::vector<ProgressiveState>& checkpoints,
                                         const ProgressiveRun& base, std::size_t from, std::size_t last,
                                         std::uint64_t budget);
    bool mend_earlier_scan(std::size_t& start, const std::vector<ProgressiveState>& checkpoints,
                           std::size_t failed_unit, std::size_t reach, std::uint64_t allowance);
    bool redecode_component(std::size_t component, std::size_t from_unit, std::size_t horizon);
    std::size_t progressive_reach(ProgressiveState from, std::size_t horizon);
    void put_cr_inside(std::size_t output_position);
    void take_cr_out(std::size_t output_position);
    std::size_t crs_before(std::size_t output_position) const;
    void shift_scans_after(std::size_t output_position, int by);
    bool place_in_dc_refinement(ProgressiveScan& decoder, std::size_t start);
    std::optional<std::size_t> skip_scan_data(std::size_t at) const;

    std::span<const unsigned char> picture_;
    std::size_t remaining_;
    std::uint64_t passes_;  // the decoding allowed, in passes over the picture's blocks
    std::vector<unsigned char> restored_;
    std::size_t copied_ = 0;
    Placement placement_;
    bool decided_ = true;
    Frame frame_;
    Tables tables_;
    ScanHeader scan_;
    // A progressive picture's coefficients, as its scans so far make them.
    Coefficients coefficients_;
    bool coefficients_ready_ = false;
    std::size_t progressive_scans_ = 0;
    // The progressive scans decoded so far: what a scan found whole-looking
    // may be where a later one shows a CR was lost.
    struct DecodedScan {
        ScanHeader header;
        Tables tables;
        std::size_t start;  // where its data starts in the output
        std::size_t end;    // where the marker after it starts
        std::vector<ProgressiveState> marks;  // where it stands at every mark_every-th unit
    };
    std::vector<DecodedScan> decoded_scans_;
    std::uint64_t mend_work_ = 0;  // units decoded by mend_earlier_scan
    // Decoding work the progressive scans may still spend, in units: all
    // of them together as much as a sequential picture's one scan.
    std::uint64_t progressive_work_left_ = 0;
};


Placement Restorer::place()
{
    const std::size_t lfs = static_cast<std::size_t>(std::count(picture_.begin(), picture_.end(), lf));
    if (picture_.size() < 4 || picture_[0] != 0xFF || picture_[1] != 0xD8 || remaining_ > lfs)
        return {};
    std::size_t at = 2;
    for (;;) {
        if (at >= picture_.size() || picture_[at] != 0xFF)
            return unfinished();
        while (at < picture_.size() && picture_[at] == 0xFF)
            ++at;  // fill bytes
        if (at >= picture_.size())
            return unfinished();
        const unsigned char marker = picture_[at++];
        if (marker == 0xD9)
            break;
        if (marker == 0x01 || is_restart(marker))
            continue;
        const auto after = segment(at, marker);
        if (!after)
            return unfinished();
        at = *after;
        if (marker == 0xDA) {
            const auto data_end = remaining_ ? scan_data(at) : skip_scan_data(at);
            if (!data_end)
                return unfinished();
            at = *data_end;
        }
    }
    // CRs lost after the end of the picture cannot be told apart.
    if (remaining_ > 0)
        return unfinished();
    copy_through(picture_.size());
    if (!every_one_before_an_lf() || !decodes_cleanly(restored_))
        return unfinished();
    placement_.found = true;
    placement_.decided = decided_;
    return placement_;
}

// A marker segment at `at` (its length field): finds how many bytes it
// lost from where the next marker stands, puts them back, and reads it.
// Returns where it ends in the picture.
std::optional<std::size_t> Restorer::segment(std::size_t at, unsigned char marker)
{
    if (at + 2 > picture_.size())
        return {};
    const std::size_t length = big_endian16(picture_, at);
    if (length < 2 || at + length > picture_.size())
        return {};
    std::vector<std::size_t> lfs;
    for (std::size_t i = at + 2; i < std::min(at + length, picture_.size()); ++i)
        if (picture_[i] == lf)
            lfs.push_back(i);
    // Entropy-coded data follows a scan header, no marker: its length is
    // taken as it stands.
    std::optional<std::size_t> short_by;
    if (marker == 0xDA)
        short_by = 0;
    for (std::size_t lost = 0; !short_by && lost <= std::min(remaining_, lfs.size()); ++lost) {
        const std::size_t end = at + length - lost;
        if (end + 1 < picture_.size() && picture_[end] == 0xFF && picture_[end + 1] != 0x00) {
            // The LFs that get a CR back all lie inside the shortened body.
            if (lost == 0 || lfs[lost - 1] < end) {
                short_by = lost;
                break;
            }
        }
    }
    if (!short_by)
        return {};
    const std::size_t end = at + length - *short_by;
    std::size_t inside = 0;
    while (inside < lfs.size() && lfs[inside] < end)
        ++inside;
    // More LFs than lost CRs: which ones is a guess (the first ones).
    if (inside > *short_by)
        decided_ = false;
    for (std::size_t i = 0; i < *short_by; ++i)
        restore_cr_before(lfs[i]);
    copy_through(end);
    const std::size_t body_start = restored_.size() - (length - 2);
    if (!read_segment(marker, std::span<const unsigned char>(restored_).subspan(body_start)))
        return {};
    return end;
}

// What the decoder needs of a segment: the frame, tables, restart interval
// and scan header. False for a segment that contradicts itself.
bool Restorer::read_segment(unsigned char marker, std::span<const unsigned char> body)
{
    if (marker == 0xC4) {  // Huffman tables
        for (std::size_t at = 0; at < body.size();) {
            if (at + 17 > body.size())
                return false;
            const int kind = body[at] >> 4;
            const int id = body[at] & 15;
            std::size_t count = 0;
            for (std::size_t i = 1; i <= 16; ++i)
                count += body[at + i];
            if (kind > 1 || id > 3 || at + 17 + count > body.size())
                return false;
            auto& table = (kind == 0 ? tables_.dc : tables_.ac)[static_cast<std::size_t>(id)];
            if (!build_huffman(table, body.subspan(at + 1, 16), body.subspan(at + 17, count)))
                return false;
            at += 17 + count;
        }
    } else if (marker == 0xDB) {  // quantisation tables
        for (std::size_t at = 0; at < body.size();) {
            const bool wide = body[at] >> 4;
            const int id = body[at] & 15;
            const std::size_t size = wide ? 128 : 64;
            if (id > 3 || at + 1 + size > body.size())
                return false;
            for (std::size_t k = 0; k < 64; ++k)
                tables_.quant[static_cast<std::size_t>(id)][k] =
                    static_cast<std::uint16_t>(wide ? big_endian16(body, at + 1 + 2 * k) : body[at + 1 + k]);
            tables_.quant_defined[static_cast<std::size_t>(id)] = true;
            at += 1 + size;
        }
    } else if (marker == 0xDD) {  // restart interval
        if (body.size() < 2)
            return false;
        tables_.restart_interval = static_cast<int>(big_endian16(body, 0));
    } else if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
        if (body.size() < 6)
            return false;
        frame_ = {};
        coefficients_ready_ = false;  // the coefficients were another frame's
        frame_.defined = true;
        frame_.progressive = marker == 0xC2 || marker == 0xC6 || marker == 0xCA || marker == 0xCE;
        frame_.huffman = marker == 0xC0 || marker == 0xC1 || marker == 0xC2;
        frame_.precision = body[0];
        frame_.height = static_cast<int>(big_endian16(body, 1));
        frame_.width = static_cast<int>(big_endian16(body, 3));
        const std::size_t count = body[5];
        if (count == 0 || count > 4 || body.size() < 6 + 3 * count)
            return false;
        for (std::size_t i = 0; i < count; ++i) {
            const unsigned char* c = &body[6 + 3 * i];
            FrameComponent component{c[0], c[1] >> 4, c[1] & 15, c[2]};
            if (component.h < 1 || component.h > 4 || component.v < 1 || component.v > 4 || component.quant > 3)
                return false;
            frame_.hmax = std::max(frame_.hmax, component.h);
            frame_.vmax = std::max(frame_.vmax, component.v);
            frame_.components.push_back(component);
        }
    } else if (marker == 0xDA) {  // start of scan
        if (body.empty() || !frame_.defined)
            return false;
        const std::size_t count = body[0];
        if (count == 0 || count > 4 || body.size() < 1 + 2 * count + 3)
            return false;
        scan_ = {};
        for (std::size_t i = 0; i < count; ++i) {
            const unsigned char* c = &body[1 + 2 * i];
            const auto known = std::find_if(frame_.components.begin(), frame_.components.end(),
                                            [&](const FrameComponent& f) { return f.id == c[0]; });
            if (known == frame_.components.end() || (c[1] >> 4) > 3 || (c[1] & 15) > 3)
                return false;
            scan_.components.push_back({static_cast<int>(known - frame_.components.begin()), c[1] >> 4, c[1] & 15});
        }
        const unsigned char* tail = &body[1 + 2 * count];
        scan_.ss = tail[0];
        scan_.se = tail[1];
        scan_.ah = tail[2] >> 4;
        scan_.al = tail[2] & 15;
    }
    return true;
}

// Entropy-coded data with nothing to restore: up to the next marker that
// is not a restart marker.
std::optional<std::size_t> Restorer::skip_scan_data(std::size_t at) const
{
    for (; at + 1 < picture_.size(); ++at)
        if (picture_[at] == 0xFF && picture_[at + 1] != 0x00 && !is_restart(picture_[at + 1]))
            return at;
    return {};
}

// The entropy-coded data of the scan just read, from `at`. A lost byte
// shifts every bit after it: the decode turns to garbage there, and, as
// Huffman codes fall back into step, goes on with every block's DC off by
// a constant, often to the exact end. So the LFs are tried in order, each
// with a CR put back, against the decode as it stands: the first that
// makes the picture smoother across its block edges just after it, or
// decodes where the picture does not, is where the first CR was lost;
// of it and the LFs just after it, the one that decodes furthest, then
// smoothest, keeps the CR. Returns where the data ends in the picture.
std::optional<std::size_t> Restorer::scan_data(std::size_t at)
{
    if (frame_.progressive)
        return progressive_scan_data(at);
    ScanDecoder decoder;
    if (!decoder.set_up(frame_, tables_, scan_, pixels_allowed(picture_.size())))
        return {};
    copy_through(at);
    const std::uint64_t budget = passes_ * decoder.mcus() + 4096;
    const std::size_t window = window_mcus;
    std::vector<ScanState> checkpoints;
    ScanState from;
    from.position = restored_.size();
    std::size_t next_candidate = restored_.size();
    std::size_t cr_added = no_position;  // where the CR last put back stands
    ScanRun base;
    for (;;) {
        ScanState state = from;
        const ScanRun before = base;
        base = decoder.run(Bytes(restored_, rest()), state, decoder.mcus(), &checkpoints, Pixels::none,
                           cr_added == no_position ? nullptr : &checkpoints, cr_added);
        if (base.rejoined_at != no_position) {
            // Back in step with the decode before the CR was put back: from
            // there on that decode holds, a byte on.
            const std::size_t rejoined = base.rejoined_at;
            base = shifted_after(before, cr_added);
            for (std::size_t mcu = rejoined; mcu < checkpoints.size(); ++mcu)
                ++checkpoints[mcu].position;
            decoder.picture_changed(Bytes(restored_, rest()), checkpoints, from.mcu, rejoined);
        } else {
            decoder.forget_picture_from(from.mcu);
        }
        checkpoints.resize(std::min(checkpoints.size(), base.mcus_clean + 1));
        if (remaining_ == 0)
            return base.at_end ? std::optional<std::size_t>(picture_position(base.end)) : std::nullopt;
        const Bytes bytes(restored_, rest());
        // The lost byte lies before where the decode failed, and within
        // the data.
        const std::size_t last = base.failed ? std::min(base.failed_at + 1, bytes.size()) : base.at_end ? base.end : bytes.size();
        // A trial that falls back into step with the picture goes on as
        // the picture does: it fails where the picture fails.
        const auto trial = [&](std::size_t candidate, std::size_t start, std::size_t limit) {
            ScanState s = checkpoints[start];
            const ScanRun run = decoder.run(Bytes(restored_, rest(), candidate), s, limit, nullptr, Pixels::trial, &checkpoints);
            const bool rejoined = run.rejoined_at != no_position;
            if (run.failed)
                return std::pair<std::size_t, std::uint64_t>{run.mcus_clean, 0};
            if (rejoined && base.failed && (base.mcus_clean < limit || limit == decoder.mcus()))
                return std::pair<std::size_t, std::uint64_t>{base.mcus_clean, 0};
            // The blocks above and left of the trial's, and those after it rejoined.
            decoder.keep_picture_up_to(bytes, checkpoints, rejoined ? limit : start);
            return std::pair<std::size_t, std::uint64_t>{limit + 1, decoder.edge_steps(start, limit, start)};
        };
        // The first LF where a CR put back makes the picture clearly
        // smoother; failing that, the one that makes it smoothest.
        std::vector<std::size_t> group;
        std::size_t start = 0;
        std::size_t smoothest = no_position;
        double smoothest_ratio = 1;
        for (std::size_t q = next_candidate; q < last && group.empty(); ++q) {
            if (!may_take_a_cr(bytes, q))
                continue;
            if (decoder.work() > budget)
                return {};
            const std::size_t mcu = ScanDecoder::mcu_at(checkpoints, q);
            const std::size_t limit = std::min(decoder.mcus(), mcu + window);
            const auto [reach, steps] = trial(q, mcu, limit);
            if (reach <= limit)
                continue;
            const bool base_failed_here = base.failed && base.mcus_clean < limit;
            double ratio = 0;
            if (!base_failed_here) {
                decoder.keep_picture_up_to(bytes, checkpoints, limit);
                const std::uint64_t base_steps = decoder.edge_steps(mcu, limit);
                ratio = static_cast<double>(steps) / static_cast<double>(std::max<std::uint64_t>(base_steps, 1));
            }
            if (ratio < smoothest_ratio) {
                smoothest = q;
                smoothest_ratio = ratio;
            }
            if (ratio < clearly_smoother) {
                group.push_back(q);
                start = mcu;
            }
        }
        if (group.empty() && smoothest != no_position) {
            group.push_back(smoothest);
            start = ScanDecoder::mcu_at(checkpoints, smoothest);
        }
        if (group.empty())
            return base.at_end ? std::optional<std::size_t>(picture_position(base.end)) : std::nullopt;
        // It and the LFs whose data it reaches.
        const std::size_t reach_end = std::min(decoder.mcus(), start + window);
        for (std::size_t q = group[0] + 1; q < bytes.size() && group.size() < candidates_per_loss; ++q) {
            if (!may_take_a_cr(bytes, q))
                continue;
            if (q >= last || ScanDecoder::mcu_at(checkpoints, q) >= reach_end)
                break;
            group.push_back(q);
        }
        // Smoothness ranks the candidates; it proves none.
        decided_ = false;
        const std::size_t limit = std::min(decoder.mcus(), ScanDecoder::mcu_at(checkpoints, group.back()) + window);
        std::size_t best = 0;
        std::pair<std::size_t, std::uint64_t> best_score{};
        for (std::size_t i = 0; i < group.size(); ++i) {
            const auto score = trial(group[i], start, limit);
            if (i == 0 || score.first > best_score.first ||
                (score.first == best_score.first && score.second < best_score.second)) {
                best = i;
                best_score = score;
            }
        }
        restore_cr_before(picture_position(group[best]));
        cr_added = group[best];
        next_candidate = group[best] + 2;
        from = checkpoints[start];
    }
}

// The entropy-coded data of a progressive scan, from `at`: its lost CRs
// placed, then the scan decoded into the coefficients the scans after it
// refine. Returns where the data ends in the picture.
std::optional<std::size_t> Restorer::progressive_scan_data(std::size_t at)
{
    if (++progressive_scans_ > max_progressive_scans)
        return {};
    if (!coefficients_ready_) {
        if (!coefficients_.set_up(frame_, allowed_by_size(max_coefficients, picture_.size())))
            return {};
        std::uint64_t blocks = 0;
        for (std::size_t c = 0; c < frame_.components.size(); ++c)
            blocks += coefficients_.plane(c).blocks_x * coefficients_.plane(c).blocks_y;
        progressive_work_left_ = std::min(passes_ * blocks, progressive_units_per_byte * picture_.size()) + 4096;
    }
    coefficients_ready_ = true;
    ProgressiveScan decoder;
    if (!decoder.set_up(frame_, tables_, scan_, coefficients_))
        return {};
    copy_through(at);
    std::size_t start = restored_.size();
    // Where the scan stands at each unit and where it ends, as restored;
    // its coefficients made.
    std::vector<ProgressiveState> states;
    std::size_t end = no_position;
    if (decoder.refines_dc()) {
        if (!place_in_dc_refinement(decoder, start))
            return {};
        ProgressiveState state;
        state.position = start;
        const ProgressiveRun scan = decoder.run(Bytes(restored_, rest()), state, decoder.units(), &states, Target::picture);
        if (!scan.at_end)
            return {};
        end = scan.end;
    } else if (!place_in_progressive_scan(decoder, start, states, end)) {
        return {};
    }
    progressive_work_left_ -= std::min(progressive_work_left_, decoder.work());
    std::vector<ProgressiveState> marks;
    for (std::size_t unit = 0; unit < states.size(); unit += mark_every)
        marks.push_back(states[unit]);
    decoded_scans_.push_back({scan_, tables_, start, end, std::move(marks)});
    return picture_position(end);
}

// A scan of codes: a lost byte shifts every bit after it, and the decode
// turns to garbage there until the codes fall back into step. A scan that
// decodes to its exact end is taken as whole: there garbage is not told
// from the picture (falling back into step, it leaves a few blocks wrong,
// often flatter than the picture's own). A scan that stops making sense
// (a code no table has, a run past the band, a value too large, a run of
// ends past the last block, a wrong end) lost a CR before that point. The
// LFs before it are tried in order, each with a CR put back: the first
// that leaves the blocks just after it clearly smoother than the picture
// does (or decodes them where the picture fails), and decodes on well
// past that point, keeps the CR. Failing one, each LF before the point is
// decoded on to the end of the scan: a CR before the wrong LF leaves
// garbage between the two, which stops making sense the sooner the
// further apart they are; of those that decode furthest, the first
// clearly smoother just after it, else the smoothest, keeps the CR.
bool Restorer::place_in_progressive_scan(ProgressiveScan& decoder, std::size_t& start,
                                         std::vector<ProgressiveState>& checkpoints, std::size_t& end)
{
    const std::uint64_t budget = decoder.work() + progressive_work_left_;
    const std::size_t units = decoder.units();
    checkpoints.clear();
    ProgressiveState from;
    from.position = start;
    std::size_t next_candidate = start + 1;
    for (;;) {
        // Each run decodes the picture as it stands from the unit before the
        // last CR put back: the units before it decoded the same bytes.
        if (decoder.work() > budget)
            return false;
        ProgressiveState state = from;
        const ProgressiveRun base = decoder.run(Bytes(restored_, rest()), state, units, &checkpoints, Target::picture);
        checkpoints.resize(std::min(checkpoints.size(), base.units_clean + 1));
        if (base.at_end) {
            end = base.end;
            return true;
        }
        if (remaining_ == 0 || checkpoints.empty())
            return false;
        const Bytes bytes(restored_, rest());
        const std::size_t last = std::min(base.failed_at + 1, bytes.size());
        // First, in order, the LFs whose CR leaves the blocks just after it
        // clearly smoother than the picture does: the first of them that
        // decodes on well past where the picture fails keeps the CR.
        const std::size_t quick = quick_progressive_choice(decoder, bytes, checkpoints, base, next_candidate, last, budget);
        if (quick != no_position) {
            decided_ = false;
            restore_cr_before(picture_position(quick));
            next_candidate = quick + 2;
            from = checkpoints[ProgressiveScan::unit_at(checkpoints, quick)];
            continue;
        }
        // How far each LF's trial decodes: to the end of the scan counts as
        // one unit more than the last; back in step with the picture, it
        // fails where the picture does.
        struct Trial {
            std::size_t lf;
            std::size_t unit;
            std::size_t reach;
        };
        std::vector<Trial> trials;
        std::size_t furthest = base.units_clean;
        // Past the point where the picture fails, every trial has its CR
        // before the same units: one that comes to stand where the first
        // to get there did goes on as it did.
        std::vector<ProgressiveState> first_past;
        std::size_t first_past_reach = 0;
        for (std::size_t q = next_candidate; q < last; ++q) {
            if (!may_take_a_cr(bytes, q))
                continue;
            if (decoder.work() > budget)
                return false;
            const std::size_t unit = ProgressiveScan::unit_at(checkpoints, q);
            ProgressiveState s = checkpoints[unit];
            const bool first = first_past.empty();
            const ProgressiveRun run = decoder.run(Bytes(restored_, rest(), q), s, units, first ? &first_past : nullptr,
                                                   Target::none, &checkpoints, first ? nullptr : &first_past,
                                                   base.units_clean + 1);
            const std::size_t reach = run.rejoined ? base.units_clean
                                      : run.joined ? first_past_reach
                                      : run.at_end ? units + 1
                                                   : run.units_clean;
            if (reach <= base.units_clean) {
                if (first)
                    first_past.clear();
                continue;
            }
            if (first)
                first_past_reach = reach;
            trials.push_back({q, unit, reach});
            furthest = std::max(furthest, reach);
        }
        std::erase_if(trials, [&](const Trial& t) { return t.reach < furthest; });
        // A refinement scan reads which coefficients the scans before it
        // made nonzero: where none of its own LFs takes it to its end, a CR
        // lost in one of those (that still decoded to its end) may be why.
        const std::uint64_t work_before = mend_work_;
        const bool mended = furthest <= units && scan_.ah > 0 && decoder.work() < budget &&
                            furthest < base.units_clean + earlier_horizon &&
                            mend_earlier_scan(start, checkpoints, base.units_clean, furthest, budget - decoder.work());
        decoder.charge(mend_work_ - work_before);
        if (mended) {
            // Decoded again from the start; LFs up to a CR of its own
            // already put back (and the LF after it) stay as they are.
            checkpoints.clear();
            from = ProgressiveState{};
            from.position = start;
            next_candidate = std::max(start, restored_.size()) + 1;
            continue;
        }
        if (trials.empty())
            return false;
        // Of those that go furthest, the first that leaves the blocks just
        // after it clearly smoother than the picture does (a CR before a
        // wrong LF leaves garbage there, where the picture itself was
        // still right), or that decodes where the picture does not;
        // failing that, the smoothest. Smoothness ranks; it proves none.
        decided_ = false;
        std::size_t best = 0;
        double smoothest = 0;
        for (std::size_t i = 0; trials.size() > 1 && i < trials.size(); ++i) {
            const std::size_t unit = trials[i].unit;
            const std::size_t limit = std::min(units, unit + window_mcus);
            ProgressiveState s = checkpoints[unit];
            decoder.run(Bytes(restored_, rest(), trials[i].lf), s, limit, nullptr, Target::trial);
            const double ratio = limit <= base.units_clean ? trial_smoothness(decoder, unit, limit) : 0;
            if (i == 0 || ratio < smoothest) {
                best = i;
                smoothest = ratio;
            }
            if (ratio < clearly_smoother)
                break;
        }
        restore_cr_before(picture_position(trials[best].lf));
        next_candidate = trials[best].lf + 2;
        from = checkpoints[trials[best].unit];
    }
}

// The first LF in [from, last) whose CR leaves the blocks just after it
// clearly smoother than the picture (`base`, failing) does there, or
// decodes them where the picture fails, and that decodes on past where the
// picture fails by earlier_horizon units or to the end of the scan (in a
// first DC scan, as far as the picture); no_position for none (or past the
// budget).
std::size_t Restorer::quick_progressive_choice(ProgressiveScan& decoder, const Bytes& bytes,
                                               const std::vector<ProgressiveState>& checkpoints,
                                               const ProgressiveRun& base, std::size_t from, std::size_t last,
                                               std::uint64_t budget)
{
    const std::size_t units = decoder.units();
    for (std::size_t q = from; q < last; ++q) {
        if (!may_take_a_cr(bytes, q))
            continue;
        if (decoder.work() > budget)
            return no_position;
        const std::size_t unit = ProgressiveScan::unit_at(checkpoints, q);
        const std::size_t limit = std::min(units, unit + window_mcus);
        ProgressiveState s = checkpoints[unit];
        const ProgressiveRun near = decoder.run(Bytes(restored_, rest(), q), s, limit, nullptr, Target::trial, &checkpoints);
        if (near.failed || near.rejoined)
            continue;
        // Where the picture fails within those blocks, decoding them is enough.
        if (limit <= base.units_clean && trial_smoothness(decoder, unit, limit) >= clearly_smoother)
            continue;
        s = checkpoints[unit];
        const ProgressiveRun on = decoder.run(Bytes(restored_, rest(), q), s, base.units_clean + earlier_horizon, nullptr,
                                              Target::none, &checkpoints);
        if (on.rejoined)
            continue;
        if (!on.failed && (on.at_end || on.units_clean >= base.units_clean + earlier_horizon))
            return q;
        // A first DC scan's garbage shifts the DC of every block after it,
        // which the edges show as clearly as a sequential scan's: there the
        // CR may stop where the picture does (at a CR lost after it).
        if (scan_.ss == 0 && on.units_clean >= base.units_clean)
            return q;
    }
    return no_position;
}

// Puts a CR back at `output_position`, inside what is already restored.
// How many of the CRs put back stand before `output_position` (the i-th
// stands at its LF's picture position plus i).
std::size_t Restorer::crs_before(std::size_t output_position) const
{
    std::size_t count = 0;
    while (count < placement_.restore_before.size() && placement_.restore_before[count] + count < output_position)
        ++count;
    return count;
}

// The decoded scans' positions past `output_position` moved by `by` (a
// byte put in there, or taken out).
void Restorer::shift_scans_after(std::size_t output_position, int by)
{
    const auto shift = [&](std::size_t& position) {
        if (position > output_position)
            position = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(position) + by);
    };
    for (DecodedScan& scan : decoded_scans_) {
        shift(scan.start);
        shift(scan.end);
        for (ProgressiveState& mark : scan.marks)
            shift(mark.position);
    }
}

void Restorer::put_cr_inside(std::size_t output_position)
{
    restored_.insert(restored_.begin() + static_cast<std::ptrdiff_t>(output_position), 0x0D);
    const std::size_t before = crs_before(output_position);
    placement_.restore_before.insert(placement_.restore_before.begin() + static_cast<std::ptrdiff_t>(before),
                                     output_position - before);
    shift_scans_after(output_position, 1);
    --remaining_;
}

void Restorer::take_cr_out(std::size_t output_position)
{
    restored_.erase(restored_.begin() + static_cast<std::ptrdiff_t>(output_position));
    placement_.restore_before.erase(placement_.restore_before.begin() +
                                    static_cast<std::ptrdiff_t>(crs_before(output_position)));
    shift_scans_after(output_position, -1);
    ++remaining_;
}

// The coefficients of one component's AC bands as the scans decoded so far
// make them (not the scan being placed), decoded again from unit
// `from_unit` (a mark) up to `horizon` as the output now stands; false
// where one of them no longer makes sense (or no longer decodes to its
// end, where it goes that far).
bool Restorer::redecode_component(std::size_t component, std::size_t from_unit, std::size_t horizon)
{
    bool cleared = false;
    for (const DecodedScan& scan : decoded_scans_) {
        if (scan.header.ss == 0 || static_cast<std::size_t>(scan.header.components[0].frame_index) != component)
            continue;
        ProgressiveScan decoder;
        if (!decoder.set_up(frame_, scan.tables, scan.header, coefficients_) || from_unit / mark_every >= scan.marks.size())
            return false;
        if (!cleared)
            decoder.clear_ac_from(from_unit);
        cleared = true;
        ProgressiveState state = scan.marks[from_unit / mark_every];
        const ProgressiveRun run = decoder.run(Bytes(restored_, rest()), state, horizon, nullptr, Target::picture);
        mend_work_ += decoder.work();
        if (run.failed || (run.at_end && run.end != scan.end))
            return false;
    }
    return true;
}

// How far the scan being placed decodes from `from`, as the coefficients
// now stand, up to unit `horizon` (to its end: one unit more than it has).
std::size_t Restorer::progressive_reach(ProgressiveState from, std::size_t horizon)
{
    ProgressiveScan decoder;
    if (!decoder.set_up(frame_, tables_, scan_, coefficients_))
        return 0;
    const ProgressiveRun run = decoder.run(Bytes(restored_, rest()), from, horizon, nullptr, Target::none);
    mend_work_ += decoder.work();
    return run.at_end ? decoder.units() + 1 : run.units_clean;
}

// The refinement scan being placed stops making sense at `failed_unit`,
// and no CR of its own takes it beyond `reach`. An earlier scan of the
// same component's band may have lost a CR where its own decode fell back
// into step unseen, leaving the blocks there with coefficients that the
// refinement reads wrong: the LFs of those scans over the blocks just
// before are each tried with a CR put back, the earlier scans decoded
// again from there (as far as it takes to tell), and the one that lets
// this scan decode furthest (beyond `reach`) keeps the CR. `start` is
// where this scan's data starts, `checkpoints` where it stood at each unit
// up to `failed_unit`; the work is at most about `allowance` units.
bool Restorer::mend_earlier_scan(std::size_t& start, const std::vector<ProgressiveState>& checkpoints,
                                 std::size_t failed_unit, std::size_t reach, std::uint64_t allowance)
{
    const std::uint64_t work_before = mend_work_;
    const auto component = static_cast<std::size_t>(scan_.components[0].frame_index);
    const std::size_t horizon = failed_unit + earlier_horizon;
    const std::size_t nearest = failed_unit > earlier_blocks_tried ? failed_unit - earlier_blocks_tried : 0;
    std::vector<std::pair<std::size_t, std::size_t>> candidates;  // an LF, its unit
    for (const DecodedScan& scan : decoded_scans_) {
        if (scan.header.ss == 0 || static_cast<std::size_t>(scan.header.components[0].frame_index) != component ||
            scan.header.se < scan_.ss || scan.header.ss > scan_.se)
            continue;
        ProgressiveScan decoder;
        if (!decoder.set_up(frame_, scan.tables, scan.header, coefficients_) ||
            nearest / mark_every >= scan.marks.size())
            continue;
        std::vector<ProgressiveState> states;
        ProgressiveState state = scan.marks[nearest / mark_every];
        decoder.run(Bytes(restored_, rest()), state, failed_unit + 1, &states, Target::none);
        mend_work_ += decoder.work();
        // Its LFs over those blocks, up to the end of the failing one.
        const std::size_t first = states.size() > nearest ? states[nearest / mark_every * mark_every].position : state.position;
        for (std::size_t q = first + 1; q < std::min(scan.end, state.position + 1); ++q) {
            if (restored_[q] != lf || restored_[q - 1] == 0xFF || restored_[q - 1] == 0x0D)
                continue;
            const std::size_t unit = ProgressiveScan::unit_at(states, q);
            if (unit >= nearest && unit <= failed_unit)
                candidates.emplace_back(q, unit);
        }
    }
    // The nearest before the failing block first; a few at most.
    std::sort(candidates.begin(), candidates.end(), std::greater<>());
    candidates.resize(std::min(candidates.size(), earlier_lfs_tried));
    // Each trial decodes from its mark to the horizon; the marks go down
    // from one to the next, so none leaves behind blocks another reads.
    std::size_t best = no_position;
    std::size_t best_reach = reach;
    std::size_t lowest = failed_unit;
    for (const auto& [q, unit] : candidates) {
        if (mend_work_ - work_before > allowance)
            break;
        const std::size_t from_unit = unit / mark_every * mark_every;
        lowest = from_unit;
        put_cr_inside(q);
        if (redecode_component(component, from_unit, horizon)) {
            ProgressiveState from = checkpoints[from_unit];
            ++from.position;  // after the CR
            const std::size_t own = progressive_reach(from, horizon);
            if (own > best_reach) {
                best = q;
                best_reach = own;
            }
        }
        take_cr_out(q);
    }
    // The coefficients as the output then stands, whole: with the CR kept
    // only where every earlier scan still decodes to its end.
    const std::size_t lowest_mark = lowest / mark_every * mark_every;
    if (best != no_position) {
        put_cr_inside(best);
        if (redecode_component(component, lowest_mark, no_position)) {
            decided_ = false;
            ++start;
            return true;
        }
        take_cr_out(best);
    }
    redecode_component(component, lowest_mark, no_position);
    // And this scan's own blocks there as it decoded them before.
    ProgressiveScan decoder;
    if (decoder.set_up(frame_, tables_, scan_, coefficients_)) {
        ProgressiveState from = checkpoints[lowest_mark];
        decoder.run(Bytes(restored_, rest()), from, failed_unit, nullptr, Target::picture);
        mend_work_ += decoder.work();
    }
    return false;
}

// A DC refinement scan holds one bit a block and nothing else, so its
// length says how many bytes it lost, and no code says where: each LF is
// tried with a CR put back, and the one whose bits make the blocks' DC
// step least from their neighbours' keeps it (bits out of step make the
// DC of the blocks after a wrong LF rough, one unit at random).
bool Restorer::place_in_dc_refinement(ProgressiveScan& decoder, std::size_t start)
{
    const auto end = skip_scan_data(copied_);
    if (!end)
        return false;
    std::size_t data_bytes = 0;
    for (std::size_t at = copied_; at < *end; ++at)
        data_bytes += !(picture_[at] == 0x00 && at > copied_ && picture_[at - 1] == 0xFF);
    if (data_bytes > decoder.refinement_bytes() || decoder.refinement_bytes() - data_bytes > remaining_)
        return false;
    const std::uint64_t budget =
        decoder.work() + std::min<std::uint64_t>(progressive_work_left_, refinement_passes * decoder.units() + 4096);
    std::size_t next_candidate = start + 1;
    for (std::size_t lost = decoder.refinement_bytes() - data_bytes; lost > 0; --lost) {
        const Bytes bytes(restored_, rest());
        const std::size_t data_end = restored_.size() + (*end - copied_);
        std::size_t best = no_position;
        std::uint64_t least = 0;
        for (std::size_t q = next_candidate; q < data_end; ++q) {
            if (!may_take_a_cr(bytes, q))
                continue;
            if (decoder.work() > budget)
                return false;
            const std::uint64_t steps = decoder.dc_steps(Bytes(restored_, rest(), q), start);
            if (best == no_position || steps < least) {
                best = q;
                least = steps;
            }
        }
        if (best == no_position)
            return false;
        decided_ = false;
        restore_cr_before(picture_position(best));
        next_candidate = best + 2;
    }
    return true;
}

}  // namespace

Placement place_lost_crs(std::span<const unsigned char> picture, std::size_t lost, std::uint64_t passes)
{
    return Restorer(picture, lost, passes).place();
}

#endif

}  // namespace kelbrin::formats::jpeg
