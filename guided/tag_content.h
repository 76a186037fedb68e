#pragma once
// Where the CRs go back in a tag frame that lost them, decided by what the
// frame holds: text, a PNG picture (its chunk CRC-32s), a JPEG picture.

#include "guided/id3v2_frames.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kelbrin::guided {

struct TagFix {
    std::vector<std::size_t> before;  // positions (as `bytes` has them) of the LFs that get a CR back, ascending
    bool decided = false;             // the frame's content leaves no other way
};

// CRs more than this lost in one tag are not put back: a tag of LFs alone
// must not cost memory by the CR.
inline constexpr std::size_t max_tag_crs = 64 * 1024;

// The CRs a damaged stretch of a tag gets back: decided by its content
// where it can be, else a guess (the first LFs); none when it holds no LF.
// picture_work, if given: the bytes a JPEG cover's placement may still
// decode (a pass over the picture for each of its size), less what this
// one was allowed; a cover it cannot pay one pass for is not decoded.
TagFix mend_tag_stretch(std::span<const unsigned char> bytes, const TagDamage& damage,
                        std::uint64_t* picture_work = nullptr);

// The frames of text (and the texts in comments, lyrics, user fields):
// every LF took a CR when the frame lost as many bytes as it holds LFs.
bool is_text_frame(const std::string& id);
std::optional<TagFix> decide_text(std::span<const unsigned char> bytes, const TagDamage& damage);

// A picture's bytes, `data` (an attached picture frame's image, as the
// plain repair left it), that lost `lost` CRs: the positions within it.
std::optional<TagFix> decide_png(std::span<const unsigned char> data, std::size_t lost);
// A JPEG picture: placed by the JPEG format layer, paid for from `work`
// as above.
std::optional<TagFix> decide_jpeg(std::span<const unsigned char> data, std::size_t lost,
                                  std::uint64_t* work = nullptr);

// Where an attached picture's image starts within its frame's body
// (APIC, or PIC in ID3v2.2), past its MIME type or format, picture type
// and description; none if the body does not read so.
std::optional<std::size_t> picture_data_start(std::span<const unsigned char> body, bool version_2_2);

}  // namespace kelbrin::guided
