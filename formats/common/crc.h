#pragma once
// Cyclic redundancy checks of any width up to 32 bits, in either bit order,
// and the one operation the CR search needs beyond computing them: moving a
// register over a run of zero bytes in logarithmic time (a CRC register is
// a linear function of what it has seen).

#include "kernels/kernel_set.h"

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
// LAME's CRC-16 (0x8005, reflected, from 0) of the music and of its tag,
// taken as 32 bits wide with the polynomial times x^16: reflected, the
// register then never leaves its low 16 bits, which are the CRC-16's, and
// the 32-bit fold of the CPU takes it.
inline constexpr CrcModel crc16_lame{32, 0x80050000u, true, 0, 0};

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
    using ByteTable = std::array<std::uint32_t, 256>;
    // A linear map of registers as four byte tables: the image of v is the
    // xor of table[i][byte i of v].
    using LinearMap = std::array<ByteTable, 4>;
    static std::uint32_t apply(const LinearMap& map, std::uint32_t v)
    {
        return map[0][v & 0xFF] ^ map[1][(v >> 8) & 0xFF] ^ map[2][(v >> 16) & 0xFF] ^ map[3][v >> 24];
    }
    std::uint32_t advance_bytewise(std::uint32_t reg, std::span<const unsigned char> bytes) const;
    std::uint32_t advance_by_tables(std::uint32_t reg, std::span<const unsigned char> bytes) const;

    CrcModel model_;
    // A register of fewer than 32 bits taken most significant first is
    // worked on shifted to the top of 32, where eight bytes a step work
    // alike for every width.
    int align_;
    // On the heap: an engine made at start-up costs the program's image nothing.
    std::vector<ByteTable> slices_ = std::vector<ByteTable>(8);  // [k]: a byte followed by k zero bytes
    std::vector<LinearMap> zero_powers_ = std::vector<LinearMap>(64);  // [j]: 2^j zero bytes
    // The CPU's fold of long runs of bytes, where it has one (null: the tables).
    decltype(KernelSet::crc_fold) fold_ = nullptr;
    CrcFoldKeys fold_keys_;
};

const Crc& crc32_zlib_engine();
const Crc& crc32_ogg_engine();
const Crc& crc16_flac_engine();
const Crc& crc8_flac_engine();
const Crc& crc16_lame_engine();

}  // namespace kelbrin::formats
