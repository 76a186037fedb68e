#include "analysis/structure.h"

#include "formats/gzip/gzip_check.h"
#include "formats/jpeg/jpeg.h"
#include "formats/restore.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace kelbrin {

namespace {

constexpr std::array<unsigned char, 8> png_signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// The first bytes of a stream, as many as a signature needs.
struct Head {
    std::array<unsigned char, 8> bytes{};
    std::size_t size = 0;
    void add(const unsigned char* data, std::size_t count)
    {
        const std::size_t take = std::min(count, bytes.size() - size);
        if (take == 0)  // an empty block may come with no bytes at all
            return;
        std::memcpy(bytes.data() + size, data, take);
        size += take;
    }
};

class PngSignatureChecker final : public FormatChecker {
public:
    void add_as_is(const unsigned char* data, std::size_t size) override { as_is_.add(data, size); }
    void add_repaired(const unsigned char* data, std::size_t size) override { repaired_.add(data, size); }
    StructureCheck finish() override
    {
        return check_png_signature(as_is_.bytes.data(), as_is_.size, repaired_.bytes.data(), repaired_.size);
    }

private:
    Head as_is_;
    Head repaired_;
};

bool is_png_signature(const unsigned char* bytes, std::size_t size)
{
    return size >= png_signature.size() && std::equal(png_signature.begin(), png_signature.end(), bytes);
}

// "\x89PNG" and then the signature's line-ending bytes, in whatever state a
// text-mode transfer left them: the file is meant to be a PNG.
bool starts_like_png(const unsigned char* bytes, std::size_t size)
{
    return size >= 5 && std::equal(png_signature.begin(), png_signature.begin() + 4, bytes) &&
           (bytes[4] == '\r' || bytes[4] == '\n' || bytes[4] == 0x1A);
}

// Ogg pages, FLAC frames and ZIP members, checked by the format layer's own
// verify: whether every unit's lengths and checksums agree in
// the file as it is and once plain-repaired. Of the formats the layer only
// locates, a font speaks too: "broken" where a table's checksum shows
// bytes lost, "whole" where the checksum of the whole font holds; and a
// program: "broken" where a section starts before its offset, "whole"
// where its header checksum holds. The format layer needs a file
// whole in memory, so both streams are held, only for a file it recognises
// and only up to a cap: above it, many pairs decide by their counts alone.
class FormatLayerChecker final : public FormatChecker {
public:
    explicit FormatLayerChecker(std::int64_t expected_size) : expected_size_(expected_size) {}
    void add_as_is(const unsigned char* data, std::size_t size) override { hold(as_is_, data, size); }
    void add_repaired(const unsigned char* data, std::size_t size) override { hold(repaired_, data, size); }

    StructureCheck finish() override
    {
        StructureCheck check;
        if (kind_ == formats::Kind::none || kind_ == formats::Kind::jpeg || given_up_)
            return check;
        const formats::FormatResult now = formats::verify(kind_, as_is_);
        // A file with no CR LF pair (CRs lost) is its own plain repair: once is enough.
        const formats::FormatResult once_repaired = repaired_ == as_is_ ? now : formats::verify(kind_, repaired_);
        if (!now.recognised() && !once_repaired.recognised())
            return check;
        check.format = now.recognised() ? now.format : once_repaired.format;
        check.unit = now.recognised() ? now.unit_name : once_repaired.unit_name;
        check.complete = true;
        check.as_is = soundness_of(now);
        check.repaired = soundness_of(once_repaired);
        check.short_units = now.short_units;
        for (const formats::UnitDamage& damage : now.damaged)
            check.bytes_missing += damage.short_by;
        return check;
    }

    // A JPEG the plain repair is about to be given: whether the picture it
    // makes decodes (baseline pictures; the decode is the cost, so only
    // here). Where it does not, and the picture as it is does, the plain
    // repair would break it.
    StructureCheck closer_look() override
    {
        StructureCheck check;
        if (kind_ != formats::Kind::jpeg || given_up_ || !formats::jpeg::built_in() || !baseline(repaired_) ||
            repaired_ == as_is_ || decodes(repaired_))
            return check;
        check.format = "JPEG";
        check.unit = "picture";
        check.complete = true;
        check.as_is = decodes(as_is_) ? Soundness::whole : Soundness::unknown;
        check.repaired = Soundness::broken;
        return check;
    }

private:
    static constexpr std::size_t cap = std::size_t{4} << 20;
    // A font's or a program's CR LF pairs are too few for their counts to
    // tell careful cooking from blind: their structure alone keeps the
    // plain repair from breaking them, so they are held up to what the
    // format layer holds (their walks are a few passes, nothing inflated or
    // decoded; wine's libraries reach 15 MiB).
    static std::size_t cap_of(formats::Kind kind)
    {
        return kind == formats::Kind::font || kind == formats::Kind::pe ? formats::max_held_bytes : cap;
    }

    static bool decodes(const std::vector<unsigned char>& picture)
    {
        return formats::jpeg::place_lost_crs(picture, 0).found;
    }

    // Huffman-coded and sequential (SOF0 or SOF1): what the decode covers.
    static bool baseline(const std::vector<unsigned char>& picture)
    {
        for (std::size_t at = 2; at + 4 <= picture.size() && picture[at] == 0xFF;) {
            const unsigned char marker = picture[at + 1];
            if (marker == 0xC0 || marker == 0xC1)
                return true;
            if ((marker >= 0xC2 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) ||
                marker == 0xDA)
                return false;
            at += 2 + (std::size_t{picture[at + 2]} << 8 | picture[at + 3]);
        }
        return false;
    }


    static Soundness soundness_of(const formats::FormatResult& result)
    {
        switch (result.verdict) {
        case formats::Verdict::whole: return Soundness::whole;
        case formats::Verdict::not_restored:
        case formats::Verdict::located:
        case formats::Verdict::restored: return Soundness::broken;
        default: return Soundness::unknown;
        }
    }

    void hold(std::vector<unsigned char>& held, const unsigned char* data, std::size_t size)
    {
        if (given_up_ || size == 0)
            return;
        // Whether the file is one of the format layer's is told by its head:
        // where it is not (most files), nothing is held at all.
        if (&held == &as_is_ && !decided_ && as_is_.size() + size >= formats::head_needed) {
            std::vector<unsigned char> head(as_is_);
            head.insert(head.end(), data, data + (formats::head_needed - as_is_.size()));
            decide(head);
            if (given_up_) {
                std::vector<unsigned char>().swap(as_is_);
                std::vector<unsigned char>().swap(repaired_);
                return;
            }
        }
        if (held.size() + size > cap_of(kind_)) {
            given_up_ = true;
            std::vector<unsigned char>().swap(as_is_);
            std::vector<unsigned char>().swap(repaired_);
            return;
        }
        held.insert(held.end(), data, data + size);
    }

    void decide(const std::vector<unsigned char>& head)
    {
        decided_ = true;
        kind_ = formats::recognise({head.data(), formats::head_needed});
        // A PNG's signature alone decides how it was handled (below); a file
        // known to be over the cap is not held up to it only to be dropped.
        // gzip has its own checker, which streams.
        // PDF objects, JPEG segments and MP4 boxes only locate: a writer's
        // slip in them would read as damage; a font's checksums decide, a
        // program's sections too (on wine's programs and libraries, whole,
        // none read as damage: a careful-cooked one was given the plain
        // repair, which broke it), and a JPEG is held for a closer look
        // (decoded) if the plain repair is chosen.
        given_up_ = kind_ == formats::Kind::none || kind_ == formats::Kind::png || kind_ == formats::Kind::gzip ||
                    kind_ == formats::Kind::pdf || kind_ == formats::Kind::mp4 ||
                    expected_size_ > static_cast<std::int64_t>(cap_of(kind_));
        if (!given_up_ && expected_size_ > 0) {  // no copying as they grow
            as_is_.reserve(static_cast<std::size_t>(expected_size_));
            repaired_.reserve(static_cast<std::size_t>(expected_size_));
        }
    }

    std::vector<unsigned char> as_is_;
    std::vector<unsigned char> repaired_;
    formats::Kind kind_ = formats::Kind::none;
    std::int64_t expected_size_ = -1;
    bool decided_ = false;
    bool given_up_ = false;
};

}  // namespace

StructureCheck check_png_signature(const unsigned char* as_is, std::size_t as_is_size, const unsigned char* repaired,
                                   std::size_t repaired_size)
{
    StructureCheck check;
    if (!starts_like_png(as_is, as_is_size))
        return check;
    check.format = "PNG";
    check.as_is = is_png_signature(as_is, as_is_size) ? Soundness::whole : Soundness::broken;
    check.repaired = is_png_signature(repaired, repaired_size) ? Soundness::whole : Soundness::broken;
    check.intact_bytes = check.as_is == Soundness::whole ? 0 : 4;
    // Not even the whole signature: the file stops at its start.
    check.ends_early = as_is_size < png_signature.size();
    return check;
}

StructureChecks::StructureChecks(std::int64_t expected_size)
{
    checkers_.push_back(formats::gzip::make_checker());
    checkers_.push_back(std::make_unique<FormatLayerChecker>(expected_size));
    checkers_.push_back(std::make_unique<PngSignatureChecker>());
}

void StructureChecks::add_as_is(const unsigned char* data, std::size_t size)
{
    for (const auto& checker : checkers_)
        checker->add_as_is(data, size);
}

void StructureChecks::add_repaired(const unsigned char* data, std::size_t size)
{
    for (const auto& checker : checkers_)
        checker->add_repaired(data, size);
}

StructureCheck StructureChecks::closer_look()
{
    for (const auto& checker : checkers_)
        if (StructureCheck check = checker->closer_look(); check.recognised())
            return check;
    return {};
}

StructureCheck StructureChecks::finish()
{
    for (const auto& checker : checkers_)
        if (StructureCheck check = checker->finish(); check.recognised())
            return check;
    return {};
}

}  // namespace kelbrin
