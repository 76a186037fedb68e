#include "formats/common/crc.h"

#include <algorithm>

namespace kelbrin::formats {

namespace {

std::uint32_t reflect(std::uint32_t value, int width)
{
    std::uint32_t out = 0;
    for (int i = 0; i < width; ++i)
        if (value & (1u << i))
            out |= 1u << (width - 1 - i);
    return out;
}

}  // namespace

Crc::Crc(const CrcModel& model) : model_(model), mask_(model.width == 32 ? 0xFFFFFFFFu : (1u << model.width) - 1)
{
    for (std::uint32_t byte = 0; byte < 256; ++byte) {
        std::uint32_t reg;
        if (model_.reflected) {
            const std::uint32_t poly = reflect(model_.poly, model_.width);
            reg = byte;
            for (int bit = 0; bit < 8; ++bit)
                reg = reg & 1 ? (reg >> 1) ^ poly : reg >> 1;
        } else {
            const std::uint32_t top = 1u << (model_.width - 1);
            reg = model_.width >= 8 ? byte << (model_.width - 8) : byte;
            for (int bit = 0; bit < 8; ++bit)
                reg = reg & top ? (reg << 1) ^ model_.poly : reg << 1;
        }
        table_[byte] = reg & mask_;
    }
    std::copy(table_.begin(), table_.end(), slices_[0].begin());
    for (std::size_t k = 1; k < slices_.size(); ++k)
        for (std::size_t b = 0; b < 256; ++b) {
            const std::uint32_t before = slices_[k - 1][b];
            slices_[k][b] = model_.reflected ? (before >> 8) ^ table_[before & 0xFF] : (before << 8) ^ table_[before >> 24];
        }
    // One zero byte, then squared over and over.
    for (int i = 0; i < 32; ++i) {
        const unsigned char zero = 0;
        zero_powers_[0][i] = i < model_.width ? advance(1u << i, {&zero, 1}) : 0;
    }
    for (std::size_t j = 1; j < zero_powers_.size(); ++j)
        for (int i = 0; i < 32; ++i)
            zero_powers_[j][i] = apply(zero_powers_[j - 1], zero_powers_[j - 1][i]);
}

std::uint32_t Crc::advance(std::uint32_t reg, std::span<const unsigned char> bytes) const
{
    std::size_t at = 0;
    if (model_.width == 32) {
        const auto& t = slices_;
        for (; at + 4 <= bytes.size(); at += 4) {
            const unsigned char* p = &bytes[at];
            if (model_.reflected) {
                reg ^= std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
                reg = t[3][reg & 0xFF] ^ t[2][(reg >> 8) & 0xFF] ^ t[1][(reg >> 16) & 0xFF] ^ t[0][reg >> 24];
            } else {
                reg ^= std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
                reg = t[3][reg >> 24] ^ t[2][(reg >> 16) & 0xFF] ^ t[1][(reg >> 8) & 0xFF] ^ t[0][reg & 0xFF];
            }
        }
    }
    bytes = bytes.subspan(at);
    if (model_.reflected) {
        for (const unsigned char b : bytes)
            reg = (reg >> 8) ^ table_[(reg ^ b) & 0xFF];
    } else {
        const int shift = model_.width - 8;
        for (const unsigned char b : bytes)
            reg = ((reg << 8) ^ table_[((reg >> shift) ^ b) & 0xFF]) & mask_;
    }
    return reg;
}

std::uint32_t Crc::apply(const Matrix& m, std::uint32_t v) const
{
    std::uint32_t out = 0;
    for (int i = 0; v != 0; ++i, v >>= 1)
        if (v & 1)
            out ^= m[static_cast<std::size_t>(i)];
    return out;
}

std::uint32_t Crc::advance_zeros(std::uint32_t reg, std::uint64_t count) const
{
    for (std::size_t j = 0; count != 0; ++j, count >>= 1)
        if (count & 1)
            reg = apply(zero_powers_[j], reg);
    return reg;
}

const Crc& crc32_zlib_engine()
{
    static const Crc crc(crc32_zlib);
    return crc;
}

const Crc& crc32_ogg_engine()
{
    static const Crc crc(crc32_ogg);
    return crc;
}

const Crc& crc16_flac_engine()
{
    static const Crc crc(crc16_flac);
    return crc;
}

const Crc& crc8_flac_engine()
{
    static const Crc crc(crc8_flac);
    return crc;
}

}  // namespace kelbrin::formats
