#pragma once
// The encoder's own checksum of the audio. LAME (and ffmpeg through it)
// writes an Info/Xing frame first, and in it a LAME tag that holds the
// length of the music and a CRC-16 of every frame after the Info frame (the
// "music CRC"), and a CRC-16 of the tag itself. The output of the guided
// repair is checked against it as it is written; where it does not match,
// the frames whose CRs were guessed are chosen again where one combination
// of their other candidates, and only one, makes it match.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

namespace kelbrin::guided {

// CRC-16 as LAME computes it: polynomial 0x8005, bits reflected, starting
// at 0, nothing XORed at the end.
std::uint16_t crc16(std::span<const unsigned char> bytes, std::uint16_t crc = 0);

// The CRC of bytes whose CRC is `crc`, followed by `zero_bytes` zero bytes:
// crc * x^(8 * zero_bytes) mod the polynomial, in far fewer steps than
// running the zeros through.
std::uint16_t crc16_followed_by_zeros(std::uint16_t crc, std::uint64_t zero_bytes);

struct LameTag {
    std::size_t frame_length = 0;      // of the Info frame
    std::uint64_t music_length = 0;    // from the Info frame's first byte to the music's last
    std::uint16_t music_crc = 0;
    bool tag_crc_matches = false;      // the tag's own CRC: its fields can be trusted
};

// The LAME tag of `frame`, an Info/Xing frame from its header on (the whole
// frame, or at least the tag); none where it holds none.
std::optional<LameTag> parse_lame_tag(std::span<const unsigned char> frame);

// A frame whose CRs were guessed: the candidate written and the others,
// best first. All are as long as the frame.
struct GuessedFrame {
    std::uint64_t output_offset = 0;  // of the frame's first byte, in the output
    std::vector<unsigned char> chosen{};
    std::vector<std::vector<unsigned char>> alternatives{};
    // What choosing each alternative instead costs the search (from 1: the
    // likelier, the cheaper); none given: its rank, from 1.
    std::vector<std::size_t> costs{};
};

// Frames and candidates kept for the search: a few of each, so that the
// memory stays bounded (frames of at most 2881 bytes).
inline constexpr std::size_t max_guessed_frames_kept = 64;
inline constexpr std::size_t max_alternatives_kept = 3;

// What the music CRC says of the audio written.
enum class MusicCheck {
    absent,          // no LAME tag, a tag that cannot be trusted, or the music cut short
    confirms,        // the audio as written matches
    confirms_after_search,  // it matches after guessed frames were chosen again
    // It matches after guessed frames were chosen again by a search that
    // tried too many combinations for a match to prove them: likelier
    // than the frames as ranked (which it shows wrong), not verified.
    matches_after_wide_search,
    differs,         // it does not match, and no search found one combination that does
};

// The music CRC checked as the output is written: hand it every byte of the
// output in order. It finds the Info frame after the ID3v2 tags at the start
// and the music from there on, and holds only the first frame meanwhile.
class MusicCrcCheck {
public:
    void add(std::span<const unsigned char> bytes);
    // After the last byte: what the music CRC says of the output.
    MusicCheck verdict() const;
    // Where the music lies in the output, the Info frame not in it.
    std::uint64_t music_start() const { return music_start_; }
    std::uint64_t music_end() const { return tag_ ? head_start_ + tag_->music_length : 0; }
    // The CRC of the music written XOR the one the tag holds: what frames
    // chosen again must change it by.
    std::uint16_t syndrome() const { return tag_ ? static_cast<std::uint16_t>(crc_ ^ tag_->music_crc) : 0; }

private:
    void take_head(std::span<const unsigned char>& bytes);
    void decide_head();

    enum class Phase { tags, frame, music, done } phase_ = Phase::tags;
    std::uint64_t at_ = 0;          // bytes seen
    std::uint64_t head_start_ = 0;  // of the tag header or frame being collected
    std::size_t head_wanted_ = 10;
    std::vector<unsigned char> head_{};
    std::optional<LameTag> tag_{};
    std::uint64_t music_start_ = 0;
    std::uint16_t crc_ = 0;
};

// A frame to choose again: its index in the frames searched, and which of
// its alternatives.
struct Rechoice {
    std::size_t frame = 0;
    std::size_t alternative = 0;
};

// How far a search may go: how many combinations it may try, and how dear
// a combination it may take. A wrong combination matches a 16-bit CRC by
// chance 1 in 65,536.
struct SearchBudget {
    std::size_t combinations;
    std::size_t cost;
};
// A match among at most 512 combinations proves its frames: a wrong one is
// accepted less than 1 in 128 times.
inline constexpr SearchBudget proving_search{.combinations = 512, .cost = std::numeric_limits<std::size_t>::max()};
// One among at most 4,096 only ranks them (a wrong one could match up to 1
// in 16 times, but the frames as ranked are known wrong); and only where it
// costs at most 16, as the changes of likely candidates do (the dearest
// right combination on the corpus's 36 files cost 13): past that, a match
// among the few frames of a small search is likelier chance than the truth.
inline constexpr SearchBudget ranking_search{.combinations = 4096, .cost = 16};
// The one combination of alternatives whose change of the music CRC is
// `syndrome`, the cheapest first (each change costs what its frame says,
// or its alternative's rank from 1: fewest changes of the likeliest
// candidates first); none where none matches within the budget, or where
// two match at the same cost. Frames outside the music [music_start,
// music_end) are left as they are.
std::optional<std::vector<Rechoice>> search_rechoice(std::span<const GuessedFrame> frames, std::uint64_t music_start,
                                                     std::uint64_t music_end, std::uint16_t syndrome,
                                                     SearchBudget budget);

}  // namespace kelbrin::guided
