/*
 * Computes CRC registers from byte tables built once per model, and carries registers over runs of
 * zeros with precomputed linear maps. The constructor fills the one-byte table first, because the
 * other slices and the zero maps are derived from it. advance() gives long input to the CPU's fold
 * where one is set, and the rest to advance_by_tables(), whose eight-byte steps leave their tail
 * to advance_bytewise(). Registers pass between these methods unshifted; each applies align_ for
 * itself.
 */
#include "formats/common/crc.h"

#include "formats/common/byte_order.h"

#include <bit>

#ifdef KELBRIN_HAVE_ZLIB
#include <zlib.h>
#endif

namespace kelbrin::formats {

namespace {

// Bit i goes to bit width - 1 - i, and bits at or above width are dropped: 0x80050000 at width 32
// gives 0x0000A001.
std::uint32_t reflect(std::uint32_t value, int width)
{
    std::uint32_t out = 0;
    for (int i = 0; i < width; ++i)
        if (value & (1u << i))
            out |= 1u << (width - 1 - i);
    return out;
}

}  // namespace

Crc::Crc(const CrcModel& model) : model_(model), align_(model.reflected ? 0 : 32 - model.width)
{
    ByteTable& table = slices_[0];
    for (std::uint32_t byte = 0; byte < 256; ++byte) {
        std::uint32_t reg;
        if (model_.reflected) {
            const std::uint32_t poly = reflect(model_.poly, model_.width);
            reg = byte;
            for (int bit = 0; bit < 8; ++bit)
                reg = reg & 1 ? (reg >> 1) ^ poly : reg >> 1;
        } else {
            // The polynomial lines up with the shifted register: 0x8005 at width 16 becomes
            // 0x80050000.
            const std::uint32_t poly = model_.poly << align_;
            reg = byte << 24;
            for (int bit = 0; bit < 8; ++bit)
                reg = reg & 0x80000000u ? (reg << 1) ^ poly : reg << 1;
        }
        table[byte] = reg;
    }
    // Slice k is slice k - 1 moved over one more zero byte, so the slices must be filled in rising
    // order.
    for (std::size_t k = 1; k < slices_.size(); ++k)
        for (std::size_t b = 0; b < 256; ++b) {
            const std::uint32_t before = slices_[k - 1][b];
            slices_[k][b] = model_.reflected ? (before >> 8) ^ table[before & 0xFF] : (before << 8) ^ table[before >> 24];
        }
    // One zero byte as a map of registers, then squared over and over; each
    // map is kept as byte tables, each entry one xor from a smaller one.
    std::array<std::uint32_t, 32> column{};  // the image of bit i
    const unsigned char zero = 0;
    // Columns at or above the width stay zero. These maps take registers unshifted, as
    // advance_bytewise() does.
    for (int i = 0; i < model_.width; ++i)
        column[static_cast<std::size_t>(i)] = advance_bytewise(1u << i, {&zero, 1});
    for (LinearMap& map : zero_powers_) {
        for (std::size_t k = 0; k < 4; ++k) {
            map[k][0] = 0;
            for (std::uint32_t b = 1; b < 256; ++b)
                map[k][b] = map[k][b & (b - 1)] ^ column[8 * k + static_cast<std::size_t>(std::countr_zero(b))];
        }
        for (std::uint32_t& image : column)
            image = apply(map, image);  // the map applied twice: the next power
    }
    // A reflected register narrower than 32 bits has no align_ shift to fit this 33-bit modulus,
    // so it gets no fold.
    if (!model_.reflected || model_.width == 32) {
        fold_ = best_kernel_set().crc_fold;
        const std::uint64_t modulus = (std::uint64_t{1} << 32) | (std::uint64_t{model_.poly} << align_);
        fold_keys_ = crc_fold_keys(modulus, model_.reflected);
    }
}

std::uint32_t Crc::advance_bytewise(std::uint32_t reg, std::span<const unsigned char> bytes) const
{
    const ByteTable& table = slices_[0];
    if (model_.reflected) {
        for (const unsigned char b : bytes)
            reg = (reg >> 8) ^ table[(reg ^ b) & 0xFF];
        return reg;
    }
    reg <<= align_;
    for (const unsigned char b : bytes)
        reg = (reg << 8) ^ table[(reg >> 24) ^ b];
    return reg >> align_;
}

std::uint32_t Crc::advance(std::uint32_t reg, std::span<const unsigned char> bytes) const
{
    // Below a few blocks the fold's set-up costs more than the tables.
    constexpr std::size_t fold_from = 256;
    if (fold_ && bytes.size() >= fold_from) {
        const std::size_t folded = bytes.size() / 16 * 16;
        std::array<unsigned char, 16> residue;
        fold_(fold_keys_, reg << align_, bytes.data(), folded, residue.data());
        // The 16 residue bytes already contain the starting register, so they are run from 0. With
        // 300 bytes, 288 are folded and the last 12 follow from the tables.
        return advance_by_tables(advance_by_tables(0, residue), bytes.subspan(folded));
    }
    return advance_by_tables(reg, bytes);
}

std::uint32_t Crc::advance_by_tables(std::uint32_t reg, std::span<const unsigned char> bytes) const
{
#ifdef KELBRIN_HAVE_ZLIB
    // zlib's own CRC-32 is several times faster; it takes and gives the
    // register inverted (and a null buffer asks it for its initial value).
    if (bytes.empty())
        return reg;
    // The polynomial is compared too, because crc16_lame is also reflected and 32 bits wide.
    if (model_.reflected && model_.width == 32 && model_.poly == crc32_zlib.poly)
        return static_cast<std::uint32_t>(crc32_z(reg ^ 0xFFFFFFFFu, bytes.data(), bytes.size())) ^ 0xFFFFFFFFu;
#endif
    if (model_.reflected && model_.width != 32)
        return advance_bytewise(reg, bytes);
    // Eight bytes a step: the register and the next word folded through one table per byte.
    const auto& t = slices_;
    std::size_t at = 0;
    reg <<= align_;
    // The first byte of a step has seven more behind it, hence table 7. The register is four bytes
    // wide, so it is xored into the first word only.
    for (; at + 8 <= bytes.size(); at += 8) {
        const unsigned char* p = &bytes[at];
        if (model_.reflected) {
            const std::uint32_t first = reg ^ le32(p);
            const std::uint32_t second = le32(p + 4);
            reg = t[7][first & 0xFF] ^ t[6][(first >> 8) & 0xFF] ^ t[5][(first >> 16) & 0xFF] ^ t[4][first >> 24] ^
                  t[3][second & 0xFF] ^ t[2][(second >> 8) & 0xFF] ^ t[1][(second >> 16) & 0xFF] ^ t[0][second >> 24];
        } else {
            const std::uint32_t first = reg ^ be32(p);
            const std::uint32_t second = be32(p + 4);
            reg = t[7][first >> 24] ^ t[6][(first >> 16) & 0xFF] ^ t[5][(first >> 8) & 0xFF] ^ t[4][first & 0xFF] ^
                  t[3][second >> 24] ^ t[2][(second >> 16) & 0xFF] ^ t[1][(second >> 8) & 0xFF] ^ t[0][second & 0xFF];
        }
    }
    // Shifting back loses nothing, as the low align_ bits of the register are zero here.
    return advance_bytewise(reg >> align_, bytes.subspan(at));
}

// Each set bit of count applies one map: 10 zeros take maps 1 and 3, for 2 + 8 bytes. The 64 maps
// cover every 64-bit count, and a count of 0 returns the register unchanged.
std::uint32_t Crc::advance_zeros(std::uint32_t reg, std::uint64_t count) const
{
    static constexpr unsigned char zeros[4] = {};
    if (count <= sizeof zeros)
        return advance_bytewise(reg, {zeros, static_cast<std::size_t>(count)});
    for (std::size_t j = 0; count != 0; ++j, count >>= 1)
        if (count & 1)
            reg = apply(zero_powers_[j], reg);
    return reg;
}

// The engine is built on the first call, and later calls share it; initialization of a local
// static is thread-safe.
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

const Crc& crc16_lame_engine()
{
    static const Crc crc(crc16_lame);
    return crc;
}

}  // namespace kelbrin::formats
