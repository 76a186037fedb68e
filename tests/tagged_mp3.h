#pragma once
// Small MPEG files with ID3v2 tags made to order: text frames with CR LF
// line ends, comments and lyrics, and a PNG cover whose image data holds
// CR LF pairs and lone LFs where the test puts them.

#include "formats/common/crc.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kelbrin::testing_support {

using TagBytes = std::vector<unsigned char>;

struct TagFrame {
    std::string id;  // 3 letters in ID3v2.2, else 4
    TagBytes body;
};

inline void append(TagBytes& to, const std::string& text)
{
    for (const char c : text)  // (insert's inlined copy trips g++ 12's -Warray-bounds)
        to.push_back(static_cast<unsigned char>(c));
}

inline void append(TagBytes& to, const TagBytes& bytes)
{
    to.insert(to.end(), bytes.begin(), bytes.end());
}

inline void append_syncsafe(TagBytes& to, std::size_t value)
{
    for (int shift = 21; shift >= 0; shift -= 7)
        to.push_back(static_cast<unsigned char>((value >> shift) & 0x7F));
}

inline void append_be(TagBytes& to, std::uint64_t value, int bytes)
{
    for (int i = bytes - 1; i >= 0; --i)
        to.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// An ID3v2 tag of `version` (2, 3 or 4) with `frames`, then `padding` zeros.
inline TagBytes id3v2_tag(int version, const std::vector<TagFrame>& frames, std::size_t padding = 0)
{
    TagBytes body;
    for (const TagFrame& frame : frames) {
        append(body, frame.id);
        if (version == 2) {
            append_be(body, frame.body.size(), 3);
        } else {
            if (version == 4)
                append_syncsafe(body, frame.body.size());
            else
                append_be(body, frame.body.size(), 4);
            body.push_back(0);
            body.push_back(0);
        }
        append(body, frame.body);
    }
    body.resize(body.size() + padding, 0);
    TagBytes tag = {'I', 'D', '3', static_cast<unsigned char>(version), 0, 0};
    append_syncsafe(tag, body.size());
    append(tag, body);
    return tag;
}

// A text frame's body (ISO-8859-1).
inline TagBytes text_body(const std::string& text)
{
    TagBytes body(1 + text.size(), 0);  // the encoding byte, then the text
    std::copy(text.begin(), text.end(), body.begin() + 1);
    return body;
}

// A comment's or lyrics' body: encoding, language, description, text.
inline TagBytes comment_body(const std::string& text)
{
    TagBytes body = {0, 'e', 'n', 'g', 0};
    append(body, text);
    return body;
}

// An attached picture's body (APIC; PIC in ID3v2.2).
inline TagBytes picture_body(const TagBytes& image, const std::string& mime, bool version_2_2 = false)
{
    TagBytes body = {0};
    append(body, version_2_2 ? (mime == "image/png" ? std::string("PNG") : std::string("JPG")) : mime + '\0');
    body.push_back(3);  // front cover
    append(body, "cover");
    body.push_back(0);
    append(body, image);
    return body;
}

inline void append_chunk(TagBytes& png, const std::string& type, const TagBytes& data)
{
    append_be(png, data.size(), 4);
    TagBytes typed(type.begin(), type.end());
    append(typed, data);
    append(png, typed);
    append_be(png, formats::crc32_zlib_engine().of(typed), 4);
}

// A greyscale PNG `rows` rows of 200 pixels, its image data stored (not
// compressed) so that the pixels' bytes show as they are: noise with no CR
// or LF, but for a CR LF pair at each of `pairs` and a lone LF every
// `lone_every` bytes; the data split into IDAT chunks of `idat_size`.
inline TagBytes png_image(std::size_t rows, const std::vector<std::size_t>& pairs, std::size_t lone_every,
                          std::size_t idat_size, unsigned seed = 5)
{
    constexpr std::size_t width = 200;
    std::mt19937 random(seed);
    TagBytes pixels;
    for (std::size_t row = 0; row < rows; ++row) {
        pixels.push_back(0);  // no filter
        for (std::size_t x = 0; x < width; ++x) {
            auto byte = static_cast<unsigned char>(random());
            if (byte == '\r' || byte == '\n')
                byte = 0x20;
            pixels.push_back(byte);
        }
    }
    for (std::size_t at = lone_every; at < pixels.size(); at += lone_every)
        if (at % (width + 1) != 0)
            pixels[at] = '\n';
    for (const std::size_t at : pairs) {
        pixels[at] = '\r';
        pixels[at + 1] = '\n';
    }
    // zlib: a header, stored blocks, the Adler-32 of the pixels.
    TagBytes zdata = {0x78, 0x01};
    for (std::size_t at = 0; at < pixels.size(); at += 65535) {
        const std::size_t length = std::min<std::size_t>(65535, pixels.size() - at);
        zdata.push_back(at + length == pixels.size() ? 1 : 0);
        zdata.push_back(static_cast<unsigned char>(length));
        zdata.push_back(static_cast<unsigned char>(length >> 8));
        zdata.push_back(static_cast<unsigned char>(~length));
        zdata.push_back(static_cast<unsigned char>(~length >> 8));
        zdata.insert(zdata.end(), pixels.begin() + static_cast<std::ptrdiff_t>(at),
                     pixels.begin() + static_cast<std::ptrdiff_t>(at + length));
    }
    std::uint32_t a = 1, b = 0;
    for (const unsigned char byte : pixels) {
        a = (a + byte) % 65521;
        b = (b + a) % 65521;
    }
    append_be(zdata, (std::uint64_t{b} << 16) | a, 4);

    TagBytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    TagBytes header;
    append_be(header, width, 4);
    append_be(header, rows, 4);
    append(header, TagBytes{8, 0, 0, 0, 0});
    append_chunk(png, "IHDR", header);
    for (std::size_t at = 0; at < zdata.size(); at += idat_size)
        append_chunk(png, "IDAT",
                     TagBytes(zdata.begin() + static_cast<std::ptrdiff_t>(at),
                              zdata.begin() + static_cast<std::ptrdiff_t>(std::min(zdata.size(), at + idat_size))));
    append_chunk(png, "IEND", {});
    return png;
}

struct ApeItem {
    std::string key;
    TagBytes value;
    bool binary = false;
};

inline void append_le32(TagBytes& to, std::size_t value)
{
    for (int i = 0; i < 4; ++i)
        to.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// An APEv2 tag: header, items, footer.
inline TagBytes ape_tag(const std::vector<ApeItem>& items)
{
    TagBytes body;
    for (const ApeItem& item : items) {
        append_le32(body, item.value.size());
        append_le32(body, item.binary ? 2 : 0);
        append(body, item.key);
        body.push_back(0);
        append(body, item.value);
    }
    const auto mark = [&](bool header) {
        TagBytes m;
        append(m, "APETAGEX");
        append_le32(m, 2000);
        append_le32(m, body.size() + 32);
        append_le32(m, items.size());
        append_le32(m, header ? 0xA0000000u : 0x80000000u);
        m.resize(m.size() + 8, 0);
        return m;
    };
    TagBytes tag = mark(true);
    append(tag, body);
    append(tag, mark(false));
    return tag;
}

// Text of `lines` lines, each ended by CR LF.
inline std::string crlf_lines(int lines, const std::string& word = "la")
{
    std::string text;
    for (int i = 0; i < lines; ++i)
        text += word + " " + std::to_string(i) + "\r\n";
    return text;
}

}  // namespace kelbrin::testing_support
