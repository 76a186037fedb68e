#include "structure.h"

#include "formats/gzip/gzip_check.h"

#include <algorithm>
#include <array>
#include <cstring>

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

StructureChecks::StructureChecks()
{
    checkers_.push_back(formats::gzip::make_checker());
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

StructureCheck StructureChecks::finish()
{
    for (const auto& checker : checkers_)
        if (StructureCheck check = checker->finish(); check.recognised())
            return check;
    return {};
}

}  // namespace kelbrin
