#pragma once
// Cyclic redundancy checks of any width up to 32 bits, in either bit order,
// and the one operation the CR search needs beyond computing them: moving a
// register over a run of zero bytes in logarithmic time (a CRC register is
// a linear function of what it has seen).

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace kelbrin::formats {

struct CrcModel {
    int width;               // 8, 16 or 32
    std::uint32_t poly;      // in the usual (not reflected) notation
    bool reflected;          // bits taken least significant first (zlib's CRC-32)
    std::uint32_t init;
    std::uint32_t xorout;
};

inline constexpr CrcModel crc32_zlib{32, 0x04C11DB7u, true, 0xFFFFFFFFu, 0xFFFFFFFFu};   // PNG, ZIP, gzip
inline constexpr CrcModel crc32_ogg{32, 0x04C11DB7u, false, 0, 0};                       // Ogg pages
inline constexpr CrcModel crc16_flac{16, 0x8005u, false, 0, 0};                          // FLAC frames
inline constexpr CrcModel crc8_flac{8, 0x07u, false, 0, 0};                              // FLAC frame headers

class Crc {
public:
    explicit Crc(const CrcModel& model);

    const CrcModel& model() const { return model_; }
    // The register after `bytes`, from `reg`: no initial value, no final xor.
    std::uint32_t advance(std::uint32_t reg, std::span<const unsigned char> bytes) const;
    // The register after `count` zero bytes, from `reg`.
    std::uint32_t advance_zeros(std::uint32_t reg, std::uint64_t count) const;
    // The checksum of `bytes` as the format stores it.
    std::uint32_t of(std::span<const unsigned char> bytes) const
    {
        return advance(model_.init, bytes) ^ model_.xorout;
    }

private:
    using Matrix = std::array<std::uint32_t, 32>;  // column i: the image of bit i
    std::uint32_t apply(const Matrix& m, std::uint32_t v) const;

    CrcModel model_;
    std::uint32_t mask_;
    // On the heap: an engine made at start-up costs the program's image nothing.
    std::vector<std::uint32_t> table_ = std::vector<std::uint32_t>(256);
    std::vector<std::array<std::uint32_t, 256>> slices_ = std::vector<std::array<std::uint32_t, 256>>(4);  // 32-bit checksums: four bytes a step
    std::vector<Matrix> zero_powers_ = std::vector<Matrix>(64);  // [j]: 2^j zero bytes
};

const Crc& crc32_zlib_engine();
const Crc& crc32_ogg_engine();
const Crc& crc16_flac_engine();
const Crc& crc8_flac_engine();

}  // namespace kelbrin::formats
