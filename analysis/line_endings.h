#pragma once

#include <cstddef>
#include <cstdint>

namespace kelbrin {

// Line-ending evidence of a byte stream, gathered a block at a time, and
// what tells text from binary data.
struct LineEndingCounts {
    std::uint64_t bytes = 0;
    std::uint64_t lfs = 0;
    std::uint64_t crs = 0;
    std::uint64_t crlf_pairs = 0;      // LFs that follow a CR
    std::uint64_t lfs_after_cr_cr = 0; // LFs that follow CR CR
    std::uint64_t controls = 0;        // control bytes text does not use
    std::uint64_t high = 0;            // bytes 0x80 and above

    // What tells the damage that does not leave CR LF pairs behind. The byte
    // values beside CR (0x0C, 0x0E) and beside 0x1A (0x19, 0x1B) have nothing
    // done to them by any transfer: in data where bytes come about evenly
    // they show how often a CR, a CR NUL or a 0x1A would be there by chance.
    std::uint64_t cr_nul_pairs = 0;        // CR followed by NUL
    std::uint64_t beside_cr = 0;           // bytes 0x0C and 0x0E
    std::uint64_t beside_cr_nul_pairs = 0; // 0x0C or 0x0E followed by NUL
    std::uint64_t beside_cr_lf_pairs = 0;  // 0x0C or 0x0E followed by LF
    std::uint64_t beside_cr_crlf = 0;      // 0x0C or 0x0E followed by CR LF: a cooked LF of theirs
    std::uint64_t ctrl_zs = 0;             // bytes 0x1A
    std::uint64_t beside_ctrl_z = 0;       // bytes 0x19 and 0x1B
    unsigned char last_bytes[2] = {};      // the stream's last two bytes, last_bytes[1] the very last
    unsigned char first_bytes[2] = {};     // and its first two

    std::uint64_t bare_lfs() const { return lfs - crlf_pairs; }
    std::uint64_t lone_crs() const { return crs - crlf_pairs; }
    // How many of each a file of such bytes would hold by chance.
    double crs_by_chance() const { return static_cast<double>(beside_cr) / 2; }
    double cr_nul_pairs_by_chance() const { return static_cast<double>(beside_cr_nul_pairs) / 2; }
    double crlf_pairs_by_chance() const { return static_cast<double>(beside_cr_lf_pairs) / 2; }
    // Of a cooked file: the CR LF pairs its original held by chance.
    double original_crlf_pairs_by_chance() const { return static_cast<double>(beside_cr_crlf) / 2; }
    double ctrl_zs_by_chance() const { return static_cast<double>(beside_ctrl_z) / 2; }
};

class LineEndingCounter {
public:
    void add(const unsigned char* data, std::size_t size);
    const LineEndingCounts& counts() const { return counts_; }

private:
    LineEndingCounts counts_;
    unsigned char before_last_ = 0;  // the two bytes before the next block
    unsigned char last_ = 0;
    void count_rare_pairs(const unsigned char* data, std::size_t size);
    void count_watched_at(const unsigned char* data, std::size_t size, std::size_t at);
};

// Text: hardly a control byte other than TAB, LF, FF and CR, and not mostly
// high bytes (UTF-8 text in most scripts stays well below that).
bool looks_like_text(const LineEndingCounts& counts);

// Random-like bytes (compressed data): control and high bytes about as often
// as among random bytes, so that each LF follows a CR once in 256 times.
bool looks_random(const LineEndingCounts& counts);

}  // namespace kelbrin
