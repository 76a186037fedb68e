// MPEG audio frames: header layout after ISO 11172-3 and 13818-3 (and the
// MPEG 2.5 extension): 11 sync bits, version, layer, protection, bitrate
// index, sample rate index, padding, private, channel mode, mode extension,
// copyright, original, emphasis.
#include "formats/mpeg/frame_header.h"

#include <cstdint>
#include <cstring>

namespace kelbrin {

namespace {

// kbit/s by bitrate index 1..14, for [MPEG 1 / MPEG 2 and 2.5][layer 1..3].
constexpr int bitrates[2][3][14] = {
    {{32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
     {32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
     {32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
    {{32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
     {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
     {8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}},
};

// MPEG 2 halves these rates and MPEG 2.5 quarters them, so 44100 also stands for 22050 and 11025.
// Rate index 3 has no entry and must be turned away before a lookup.
constexpr int sample_rates_mpeg1[3] = {44100, 48000, 32000};

// Unpadded frame lengths by [version bits][layer bits][bitrate index][rate
// index], worked out once: a division per frame shows in the walk's time.
struct LengthTable {
    // Combinations the format reserves, and free format (bitrate index 0), stay 0. Sixteen bits
    // are enough: the longest unpadded frame is 144 * 160000 / 8000 = 2880 bytes.
    std::uint16_t bytes[4][4][16][4] = {};
};

constexpr LengthTable make_length_table()
{
    LengthTable table;
    for (int version_bits = 0; version_bits < 4; ++version_bits) {
        if (version_bits == 1)
            continue;
        const bool mpeg1 = version_bits == 3;
        const int divisor = mpeg1 ? 1 : version_bits == 2 ? 2 : 4;
        for (int layer_bits = 1; layer_bits < 4; ++layer_bits) {
            // Layer bits count backwards: 3 is Layer I, 2 is Layer II and 1 is Layer III.
            const int layer = 4 - layer_bits;
            for (int bitrate_index = 1; bitrate_index < 15; ++bitrate_index) {
                for (int rate_index = 0; rate_index < 3; ++rate_index) {
                    const std::size_t bits_per_second =
                        static_cast<std::size_t>(bitrates[mpeg1 ? 0 : 1][layer - 1][bitrate_index - 1]) * 1000;
                    const auto rate = static_cast<std::size_t>(sample_rates_mpeg1[rate_index] / divisor);
                    const std::size_t length = layer == 1                ? 12 * bits_per_second / rate * 4
                                               : layer == 3 && !mpeg1 ? 72 * bits_per_second / rate
                                                                       : 144 * bits_per_second / rate;
                    table.bytes[version_bits][layer_bits][bitrate_index][rate_index] =
                        static_cast<std::uint16_t>(length);
                }
            }
        }
    }
    return table;
}

constexpr LengthTable frame_lengths = make_length_table();

}  // namespace

std::optional<FrameHeader> parse_frame_header(const unsigned char* b)
{
    if (b[0] != 0xFF || (b[1] & 0xE0) != 0xE0)
        return std::nullopt;
    const int version_bits = (b[1] >> 3) & 3;
    const int layer_bits = (b[1] >> 1) & 3;
    const int bitrate_index = b[2] >> 4;
    const int rate_index = (b[2] >> 2) & 3;
    const int emphasis = b[3] & 3;
    // Besides refusing reserved values, this keeps the lookups below in range: bitrate index 15
    // and rate index 3 lie past their arrays, and layer bits 0 would make a layer 4.
    if (version_bits == 1 || layer_bits == 0 || bitrate_index == 15 || rate_index == 3 || emphasis == 2)
        return std::nullopt;

    FrameHeader header;
    header.version_x10 = version_bits == 3 ? 10 : version_bits == 2 ? 20 : 25;
    header.layer = 4 - layer_bits;
    const bool mpeg1 = header.version_x10 == 10;
    header.sample_rate = sample_rates_mpeg1[rate_index] / (mpeg1 ? 1 : header.version_x10 == 20 ? 2 : 4);
    header.padding = (b[2] >> 1) & 1;
    header.mono = (b[3] >> 6) == 3;
    // Must return before the lookup below, which would use index -1. The padding flag is already
    // set, so padding_bytes still works on a free-format header.
    if (bitrate_index == 0) {
        header.free_format = true;
        return header;
    }
    header.bitrate_kbps = bitrates[mpeg1 ? 0 : 1][header.layer - 1][bitrate_index - 1];
    // padding_bytes reads the layer and padding set above, so this comes after them: 417 bytes
    // become 418 in a padded Layer III frame.
    header.length = frame_lengths.bytes[version_bits][layer_bits][bitrate_index][rate_index] + padding_bytes(header);
    return header;
}

bool same_stream(const FrameHeader& a, const FrameHeader& b)
{
    return a.version_x10 == b.version_x10 && a.layer == b.layer && a.sample_rate == b.sample_rate &&
           a.mono == b.mono && a.free_format == b.free_format;
}

std::size_t padding_bytes(const FrameHeader& header)
{
    return header.padding ? (header.layer == 1 ? 4 : 1) : 0;
}

std::size_t id3v2_length(std::span<const unsigned char> bytes)
{
    const unsigned char* p = bytes.data();
    // The size test comes first, so that no byte of a shorter span is read. A version byte is
    // never 0xFF in a real tag.
    if (bytes.size() < 10 || std::memcmp(p, "ID3", 3) != 0 || p[3] == 0xFF || p[4] == 0xFF)
        return 0;
    for (int i = 6; i < 10; ++i)
        if (p[i] & 0x80)  // not a syncsafe integer
            return 0;
    // Each byte carries 7 bits, so 00 00 02 01 means 2 * 128 + 1 = 257. The sum is what the tag
    // declares and may exceed the span.
    const std::size_t body = (std::size_t{p[6]} << 21) | (std::size_t{p[7]} << 14) | (std::size_t{p[8]} << 7) | p[9];
    const bool footer = p[3] == 4 && (p[5] & 0x10);
    return 10 + body + (footer ? 10 : 0);
}

}  // namespace kelbrin
