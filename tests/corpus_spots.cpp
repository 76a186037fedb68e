// Test helper: how many lost CRs a repair put back at the right byte.
// Reads lines "ORIGINAL OUTPUT" from standard input (an OUTPUT that does not
// exist counts as a repair that restored nothing). The spots of a file are
// the CRs before its LFs; both files are brought to the same base by taking
// the CRs before every LF away, and where the bases differ the output is not
// a placement of CRs at all: every spot counts as missed. Each miss is counted by where it lies in the original: Layer III
// or Layer II audio, a JPEG or PNG cover, a text frame of the ID3v2 tag, the
// APEv2 tag, or elsewhere (tag headers, other frames, ID3v1, junk).
// Prints one line per file, then the totals as "key value" lines.
// Usage: corpus_spots < PAIRS
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::string;

enum Place { layer3, layer2, jpeg_cover, png_cover, text_frame, ape_tag, elsewhere, place_count };
constexpr std::array<const char*, place_count> place_names{"layer3", "layer2", "jpeg", "png", "text", "ape", "other"};

bool read_file(const std::string& path, Bytes& bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

unsigned byte_at(const Bytes& b, std::size_t at) { return static_cast<unsigned char>(b[at]); }

std::uint32_t big_endian(const Bytes& b, std::size_t at)
{
    return byte_at(b, at) << 24 | byte_at(b, at + 1) << 16 | byte_at(b, at + 2) << 8 | byte_at(b, at + 3);
}

std::uint32_t syncsafe(const Bytes& b, std::size_t at)
{
    return (byte_at(b, at) & 0x7F) << 21 | (byte_at(b, at + 1) & 0x7F) << 14 | (byte_at(b, at + 2) & 0x7F) << 7 |
           (byte_at(b, at + 3) & 0x7F);
}

std::uint32_t little_endian(const Bytes& b, std::size_t at)
{
    return byte_at(b, at) | byte_at(b, at + 1) << 8 | byte_at(b, at + 2) << 16 | byte_at(b, at + 3) << 24;
}

// The place of every byte of the original, worked out from its structure.
class PlaceMap {
public:
    explicit PlaceMap(const Bytes& file) : places_(file.size(), elsewhere)
    {
        std::size_t audio_begin = map_id3v2(file);
        std::size_t audio_end = file.size();
        if (audio_end >= audio_begin + 128 && file.compare(audio_end - 128, 3, "TAG") == 0)
            audio_end -= 128;
        audio_end = map_ape(file, audio_begin, audio_end);
        map_frames(file, audio_begin, audio_end);
    }
    Place at(std::size_t offset) const { return places_[offset]; }

private:
    void mark(std::size_t begin, std::size_t end, Place place)
    {
        for (std::size_t i = begin; i < end && i < places_.size(); ++i)
            places_[i] = place;
    }

    // An ID3v2.3 or 2.4 tag at the start: covers and text frames by their
    // frames; returns where the tag ends.
    std::size_t map_id3v2(const Bytes& file)
    {
        if (file.size() < 10 || file.compare(0, 3, "ID3") != 0)
            return 0;
        const unsigned version = byte_at(file, 3);
        const std::size_t end = std::min(file.size(), std::size_t{10} + syncsafe(file, 6));
        std::size_t at = 10;
        while (at + 10 <= end && byte_at(file, at) != 0) {
            const std::size_t size = version == 4 ? syncsafe(file, at + 4) : big_endian(file, at + 4);
            const std::string id = file.substr(at, 4);
            const std::size_t body = at + 10, body_end = std::min(end, body + size);
            if (id == "APIC")
                mark(body, body_end, cover_kind(file, body, body_end));
            else if (id[0] == 'T' || id == "USLT" || id == "COMM")
                mark(body, body_end, text_frame);
            at = body + size;
        }
        return end;
    }

    static Place cover_kind(const Bytes& file, std::size_t body, std::size_t end)
    {
        const std::string head = file.substr(body, std::min<std::size_t>(end - body, 64));
        if (head.find("image/png") != std::string::npos || head.find("\x89PNG") != std::string::npos)
            return png_cover;
        return jpeg_cover;
    }

    // An APEv2 tag (header and footer) ending at `end`; returns where it begins.
    std::size_t map_ape(const Bytes& file, std::size_t begin, std::size_t end)
    {
        if (end < begin + 32 || file.compare(end - 32, 8, "APETAGEX") != 0)
            return end;
        const std::size_t size = little_endian(file, end - 32 + 12);
        const bool has_header = (little_endian(file, end - 32 + 20) & 0x80000000u) != 0;
        const std::size_t length = size + (has_header ? 32 : 0);
        if (length > end - begin)
            return end;
        mark(end - length, end, ape_tag);
        return end - length;
    }

    // MPEG audio frames from `begin` to `end`, each marked by its layer.
    void map_frames(const Bytes& file, std::size_t begin, std::size_t end)
    {
        for (std::size_t at = begin; at + 4 <= end;) {
            const std::size_t length = frame_length(file, at);
            const unsigned layer = 4 - (byte_at(file, at + 1) >> 1 & 3);
            if (length == 0 || at + length > end) {
                ++at;
                continue;
            }
            mark(at, at + length, layer == 3 ? layer3 : layer == 2 ? layer2 : elsewhere);
            at += length;
        }
    }

    static std::size_t frame_length(const Bytes& b, std::size_t at)
    {
        static constexpr int bitrates[2][3][16] = {
            {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
             {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
             {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
            {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
             {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
             {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}}};
        static constexpr int rates[3] = {44100, 48000, 32000};
        if (byte_at(b, at) != 0xFF || (byte_at(b, at + 1) & 0xE0) != 0xE0)
            return 0;
        const unsigned version = byte_at(b, at + 1) >> 3 & 3, layer_bits = byte_at(b, at + 1) >> 1 & 3;
        const unsigned bitrate_index = byte_at(b, at + 2) >> 4, rate_index = byte_at(b, at + 2) >> 2 & 3;
        if (version == 1 || layer_bits == 0 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3)
            return 0;
        const bool mpeg1 = version == 3;
        const unsigned layer = 4 - layer_bits, padding = byte_at(b, at + 2) >> 1 & 1;
        const long bitrate = 1000L * bitrates[mpeg1 ? 0 : 1][layer - 1][bitrate_index];
        const long rate = rates[rate_index] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
        if (layer == 1)
            return static_cast<std::size_t>((12 * bitrate / rate + padding) * 4);
        const long per_frame = layer == 3 && !mpeg1 ? 72 : 144;
        return static_cast<std::size_t>(per_frame * bitrate / rate + padding);
    }

    std::vector<Place> places_;
};

// The file with the CRs before every LF taken away (a CR CR LF that lost
// its pair's CR comes back through the plain repair as a bare LF too), and
// for each LF left how many CRs stood before it.
struct Base {
    Bytes bytes;
    std::vector<unsigned> crs;         // per LF of `bytes`, in order
    std::vector<std::size_t> lf_from;  // per LF: its offset in the file given
};

Base base_of(const Bytes& file)
{
    Base base;
    base.bytes.reserve(file.size());
    std::size_t crs_before = 0;  // CRs held back until it is known whether an LF follows
    for (std::size_t i = 0; i < file.size(); ++i) {
        if (file[i] == '\r') {
            ++crs_before;
            continue;
        }
        if (file[i] == '\n') {
            base.crs.push_back(static_cast<unsigned>(crs_before));
            base.lf_from.push_back(i);
        } else {
            base.bytes.append(crs_before, '\r');
        }
        crs_before = 0;
        base.bytes.push_back(file[i]);
    }
    base.bytes.append(crs_before, '\r');
    return base;
}

struct Tally {
    unsigned long copies = 0, identical = 0, not_placements = 0, spots = 0, right = 0, missed = 0, put_where_none = 0;
    std::array<unsigned long, place_count> spots_at{}, missed_at{}, put_where_none_at{};

    void add(const Tally& o)
    {
        copies += o.copies;
        identical += o.identical;
        not_placements += o.not_placements;
        spots += o.spots;
        right += o.right;
        missed += o.missed;
        put_where_none += o.put_where_none;
        for (int p = 0; p < place_count; ++p) {
            spots_at[p] += o.spots_at[p];
            missed_at[p] += o.missed_at[p];
            put_where_none_at[p] += o.put_where_none_at[p];
        }
    }
};

Tally tally_copy(const Bytes& original, const Bytes* output)
{
    Tally t;
    t.copies = 1;
    t.identical = output && *output == original;
    const Base truth = base_of(original);
    const PlaceMap places(original);
    Base repaired;
    const bool placement = output && (repaired = base_of(*output)).bytes == truth.bytes;
    t.not_placements = !placement;
    for (std::size_t lf = 0; lf < truth.crs.size(); ++lf) {
        const unsigned want = truth.crs[lf], got = placement ? repaired.crs[lf] : 0;
        const unsigned right = std::min(want, got);
        const Place place = places.at(truth.lf_from[lf]);
        t.spots += want;
        t.spots_at[place] += want;
        t.right += right;
        t.missed += want - right;
        t.put_where_none += got - right;
        t.missed_at[place] += want - right;
        t.put_where_none_at[place] += got - right;
    }
    return t;
}

double percent(unsigned long part, unsigned long whole) { return whole ? 100.0 * part / whole : 100.0; }

}  // namespace

int main()
{
    Tally all;
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream fields(line);
        std::string original_path, output_path;
        if (!(fields >> original_path >> output_path))
            continue;
        Bytes original, output;
        if (!read_file(original_path, original)) {
            std::fprintf(stderr, "corpus_spots: cannot read %s\n", original_path.c_str());
            return 2;
        }
        const bool have_output = read_file(output_path, output);
        const Tally t = tally_copy(original, have_output ? &output : nullptr);
        std::printf("%s: %s, spots %lu, right %lu, missed %lu, put where none was %lu%s\n", output_path.c_str(),
                    t.identical ? "identical" : "different", t.spots, t.right, t.missed, t.put_where_none,
                    !have_output ? " (no output)" : t.not_placements ? " (not a placement of CRs)" : "");
        all.add(t);
    }
    std::printf("copies %lu\nidentical %lu\nidentical_percent %.1f\n", all.copies, all.identical,
                percent(all.identical, all.copies));
    std::printf("not_placements %lu\nspots %lu\nright %lu\nmissed %lu\nput_where_none %lu\n", all.not_placements,
                all.spots, all.right, all.missed, all.put_where_none);
    const long net = static_cast<long>(all.right) - static_cast<long>(all.put_where_none);
    std::printf("net_right_percent %.2f\n", all.spots ? 100.0 * net / static_cast<double>(all.spots) : 100.0);
    for (int p = 0; p < place_count; ++p)
        std::printf("at_%s spots %lu, missed %lu, put where none was %lu\n", place_names[p], all.spots_at[p],
                    all.missed_at[p], all.put_where_none_at[p]);
    return 0;
}
