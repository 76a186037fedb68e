#include "formats/flac/audio_md5.h"

#include <algorithm>
#include <cstring>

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
    bool failed = false;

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

// The samples go into libFLAC's MD5; nothing else is wanted of them.
FLAC__StreamDecoderWriteStatus write(const FLAC__StreamDecoder*, const FLAC__Frame*, const FLAC__int32* const[], void*)
{
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
}

void metadata(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* block, void* data)
{
    auto& r = *static_cast<Reading*>(data);
    if (block->type == FLAC__METADATA_TYPE_STREAMINFO) {
        const auto& md5 = block->data.stream_info.md5sum;
        r.md5_stored = std::any_of(std::begin(md5), std::end(md5), [](FLAC__byte b) { return b != 0; });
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

}  // namespace

AudioMd5 check_audio_md5(std::span<const unsigned char> bytes, std::span<const std::size_t> crs_before)
{
    Decoder decoder;
    if (!decoder.handle)
        return AudioMd5::differs;
    Reading reading{.bytes = bytes, .crs_before = crs_before};
    FLAC__stream_decoder_set_md5_checking(decoder.handle, true);
    if (FLAC__stream_decoder_init_stream(decoder.handle, read, nullptr, nullptr, nullptr, at_end, write, metadata,
                                         error, &reading) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
        return AudioMd5::differs;
    const bool decoded = FLAC__stream_decoder_process_until_end_of_stream(decoder.handle);
    // finish() compares the MD5 of what was decoded with STREAMINFO's.
    const bool md5_right = FLAC__stream_decoder_finish(decoder.handle);
    if (!reading.md5_stored)
        return reading.failed || !decoded ? AudioMd5::differs : AudioMd5::not_stored;
    return decoded && md5_right && !reading.failed ? AudioMd5::matches : AudioMd5::differs;
}

#else

AudioMd5 check_audio_md5(std::span<const unsigned char>, std::span<const std::size_t>)
{
    return AudioMd5::not_built_in;
}

#endif

}  // namespace kelbrin::formats::flac
