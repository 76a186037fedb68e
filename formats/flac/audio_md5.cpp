#include "formats/flac/audio_md5.h"

#include "formats/common/cr_search.h"
#include "formats/common/md5.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>

#if KELBRIN_HAVE_FLAC
#include <FLAC/stream_decoder.h>
#endif

namespace kelbrin::formats::flac {

#if KELBRIN_HAVE_FLAC
namespace {

struct Reading {
    std::span<const unsigned char> bytes;
    std::span<const std::size_t> crs_before;
    std::size_t at = 0;       // in bytes
    std::size_t next_cr = 0;  // in crs_before
    bool md5_stored = false;
    std::array<unsigned char, 16> md5{};
    bool failed = false;
    // Where set, given each frame's samples as the MD5 takes them.
    std::function<void(std::span<const unsigned char>)> on_frame{};
    std::vector<unsigned char> samples{};

    bool cr_due() const { return next_cr < crs_before.size() && crs_before[next_cr] <= at; }
    bool done() const { return at == bytes.size() && !cr_due(); }
};

// The bytes up to the next CR to put back, then the CR, and so on.
FLAC__StreamDecoderReadStatus read(const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* wanted, void* data)
{
    auto& r = *static_cast<Reading*>(data);
    std::size_t n = 0;
    while (n < *wanted && !r.done()) {
        if (r.cr_due()) {
            buffer[n++] = '\r';
            ++r.next_cr;
            continue;
        }
        const std::size_t until = r.next_cr < r.crs_before.size() ? std::min(r.crs_before[r.next_cr], r.bytes.size()) : r.bytes.size();
        const std::size_t take = std::min(*wanted - n, until - r.at);
        std::memcpy(buffer + n, r.bytes.data() + r.at, take);
        n += take;
        r.at += take;
    }
    *wanted = n;
    return n == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__bool at_end(const FLAC__StreamDecoder*, void* data)
{
    return static_cast<Reading*>(data)->done();
}

// The samples go into libFLAC's MD5 and, where wanted, to on_frame as
// the MD5 takes them: interleaved, each in as many bytes as its bits
// need, least significant first.
FLAC__StreamDecoderWriteStatus write(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                     const FLAC__int32* const buffer[], void* data)
{
    auto& r = *static_cast<Reading*>(data);
    if (!r.on_frame)
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    const unsigned width = (frame->header.bits_per_sample + 7) / 8;
    r.samples.resize(std::size_t{frame->header.blocksize} * frame->header.channels * width);
    unsigned char* out = r.samples.data();
    for (unsigned i = 0; i < frame->header.blocksize; ++i)
        for (unsigned channel = 0; channel < frame->header.channels; ++channel) {
            const auto sample = static_cast<std::uint32_t>(buffer[channel][i]);
            for (unsigned b = 0; b < width; ++b)
                *out++ = static_cast<unsigned char>(sample >> (8 * b));
        }
    r.on_frame(r.samples);
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* block, void* data)
{
    auto& r = *static_cast<Reading*>(data);
    if (block->type == FLAC__METADATA_TYPE_STREAMINFO) {
        const auto& md5 = block->data.stream_info.md5sum;
        r.md5_stored = std::any_of(std::begin(md5), std::end(md5), [](FLAC__byte b) { return b != 0; });
        std::copy(std::begin(md5), std::end(md5), r.md5.begin());
    }
}

// Lost sync, a bad header, a frame whose CRC fails: the stream is not the original.
void error(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void* data)
{
    static_cast<Reading*>(data)->failed = true;
}

struct Decoder {
    FLAC__StreamDecoder* handle = FLAC__stream_decoder_new();
    Decoder() = default;
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;
    ~Decoder()
    {
        if (handle)
            FLAC__stream_decoder_delete(handle);
    }
};

// Decodes the stream `reading` reads, libFLAC checking the MD5 where
// `check_md5`; false where it does not decode or its MD5 differs.
bool decode(Reading& reading, bool check_md5)
{
    Decoder decoder;
    if (!decoder.handle)
        return false;
    FLAC__stream_decoder_set_md5_checking(decoder.handle, check_md5);
    if (FLAC__stream_decoder_init_stream(decoder.handle, read, nullptr, nullptr, nullptr, at_end, write, metadata,
                                         error, &reading) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
        return false;
    const bool decoded = FLAC__stream_decoder_process_until_end_of_stream(decoder.handle);
    // finish() compares the MD5 of what was decoded with STREAMINFO's.
    const bool md5_right = FLAC__stream_decoder_finish(decoder.handle);
    return decoded && (md5_right || !check_md5) && !reading.failed;
}

// The samples of one frame placed one way, decoded on its own: the
// stream's metadata, restored, followed by that frame alone. Empty where
// it does not decode.
std::vector<unsigned char> samples_of(std::span<const unsigned char> bytes, std::span<const std::size_t> crs_before,
                                      std::size_t frames_from, const UndecidedFrame& frame,
                                      const std::vector<std::size_t>& placement)
{
    std::vector<std::size_t> metadata_crs;
    for (const std::size_t at : crs_before)
        if (at < frames_from)
            metadata_crs.push_back(at);
    std::vector<unsigned char> stream = with_crs(bytes.first(frames_from), metadata_crs);
    std::vector<std::size_t> relative;
    for (const std::size_t at : placement)
        relative.push_back(at - frame.from);
    const std::vector<unsigned char> mended = with_crs(bytes.subspan(frame.from, frame.to - frame.from), relative);
    stream.insert(stream.end(), mended.begin(), mended.end());
    std::vector<unsigned char> samples;
    std::size_t frames = 0;
    Reading reading{.bytes = stream, .crs_before = {}};
    reading.on_frame = [&](std::span<const unsigned char> got) {
        samples.assign(got.begin(), got.end());
        ++frames;
    };
    if (!decode(reading, false) || frames != 1)
        return {};
    return samples;
}

// One combination of placements tried so far, and its MD5 up to here.
struct Combination {
    Md5 md5;
    std::vector<std::size_t> picks;
};

}  // namespace

Md5Choice choose_by_audio_md5(std::span<const unsigned char> bytes, std::span<const std::size_t> crs_before,
                              std::size_t frames_from, std::span<const UndecidedFrame> undecided)
{
    // Each placement's samples, decoded once.
    std::vector<std::vector<std::vector<unsigned char>>> placed(undecided.size());
    for (std::size_t i = 0; i < undecided.size(); ++i)
        for (const auto& placement : undecided[i].placements)
            placed[i].push_back(samples_of(bytes, crs_before, frames_from, undecided[i], placement));
    // The stream decoded once, each undecided frame with its first placement:
    // its samples give way to each placement's own, a combination each.
    std::vector<std::size_t> crs(crs_before.begin(), crs_before.end());
    for (const UndecidedFrame& frame : undecided)
        crs.insert(crs.end(), frame.placements.front().begin(), frame.placements.front().end());
    std::sort(crs.begin(), crs.end());
    std::vector<Combination> live(1);
    std::size_t ordinal = 0;
    std::size_t next = 0;  // the next undecided frame
    Reading reading{.bytes = bytes, .crs_before = crs};
    reading.on_frame = [&](std::span<const unsigned char> samples) {
        if (next < undecided.size() && undecided[next].ordinal == ordinal) {
            std::vector<Combination> forked;
            for (const Combination& so_far : live)
                for (std::size_t p = 0; p < placed[next].size(); ++p)
                    if (!placed[next][p].empty()) {
                        Combination more = so_far;
                        more.md5.add(placed[next][p]);
                        more.picks.push_back(p);
                        forked.push_back(std::move(more));
                    }
            live = std::move(forked);
            ++next;
        } else {
            for (Combination& combination : live)
                combination.md5.add(samples);
        }
        ++ordinal;
    };
    Md5Choice choice;
    if (!decode(reading, false) || next != undecided.size())
        return choice;
    if (!reading.md5_stored) {
        choice.outcome = AudioMd5::not_stored;
        return choice;
    }
    std::size_t matching = 0;
    for (const Combination& combination : live)
        if (combination.md5.digest() == reading.md5) {
            ++matching;
            choice.chosen = combination.picks;
        }
    choice.outcome = matching == 1 ? AudioMd5::matches : AudioMd5::differs;
    return choice;
}

AudioMd5 check_audio_md5(std::span<const unsigned char> bytes, std::span<const std::size_t> crs_before)
{
    Reading reading{.bytes = bytes, .crs_before = crs_before};
    const bool right = decode(reading, true);
    if (!reading.md5_stored)  // nothing to check against: only whether it decodes
        return right ? AudioMd5::not_stored : AudioMd5::differs;
    return right ? AudioMd5::matches : AudioMd5::differs;
}

#else

AudioMd5 check_audio_md5(std::span<const unsigned char>, std::span<const std::size_t>)
{
    return AudioMd5::not_built_in;
}

Md5Choice choose_by_audio_md5(std::span<const unsigned char>, std::span<const std::size_t>, std::size_t,
                              std::span<const UndecidedFrame>)
{
    return {.outcome = AudioMd5::not_built_in, .chosen = {}};
}

#endif

}  // namespace kelbrin::formats::flac
