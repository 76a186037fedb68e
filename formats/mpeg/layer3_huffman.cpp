#include "formats/mpeg/layer3_huffman.h"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace kelbrin::layer3 {

HuffmanTable::HuffmanTable(const CodeWord* codes, int entries, int row_size)
{
    // The longest code under each root slot, to size its second table.
    std::array<int, 1 << root_bits> longest{};
    for (int entry = 0; entry < entries; ++entry) {
        const int length = codes[entry].length;
        if (length > root_bits) {
            const std::size_t root = codes[entry].code >> (length - root_bits);
            longest[root] = std::max(longest[root], length);
        }
    }
    slots_.resize(std::size_t{1} << root_bits);
    for (std::size_t root = 0; root < longest.size(); ++root) {
        if (longest[root] == 0)
            continue;
        const int next_bits = longest[root] - root_bits;
        slots_[root] = {.value = static_cast<std::uint16_t>(slots_.size()), .length = 0,
                        .next_bits = static_cast<std::uint8_t>(next_bits)};
        slots_.resize(slots_.size() + (std::size_t{1} << next_bits));
    }
    if (slots_.size() > 0xFFFF)  // a second table's start must fit in a slot
        std::abort();

    // Each code fills every slot whose index begins with it: the bits after
    // a code belong to the next one.
    for (int entry = 0; entry < entries; ++entry) {
        const int length = codes[entry].length;
        const std::uint32_t code = codes[entry].code;
        const int value = row_size > 0 ? entry / row_size * 16 + entry % row_size : entry;
        const Slot filled{.value = static_cast<std::uint16_t>(value), .length = static_cast<std::uint8_t>(length),
                          .next_bits = 0};
        if (length <= root_bits) {
            const std::size_t first = std::size_t{code} << (root_bits - length);
            std::fill_n(slots_.begin() + static_cast<std::ptrdiff_t>(first), std::size_t{1} << (root_bits - length),
                        filled);
        } else {
            const Slot& root = slots_[code >> (length - root_bits)];
            const int rest = length - root_bits;  // bits of the code after the root's
            const std::size_t below = code & ((std::uint32_t{1} << rest) - 1);
            const std::size_t first = root.value + (below << (root.next_bits - rest));
            std::fill_n(slots_.begin() + static_cast<std::ptrdiff_t>(first),
                        std::size_t{1} << (root.next_bits - rest), filled);
        }
    }
    // Every table is a complete prefix code, so every slot now holds a code.
}

const HuffmanTable* pair_decoder(int index)
{
    static const auto decoders = [] {
        std::array<const HuffmanTable*, 32> built{};
        for (int table = 1; table < 32; ++table) {
            if (!pair_table_exists(table))
                continue;
            // Tables 16-23 and 24-31 share their codes.
            const int owner = table >= 24 ? 24 : table >= 16 ? 16 : table;
            if (owner != table) {
                built[static_cast<std::size_t>(table)] = built[static_cast<std::size_t>(owner)];
            } else {
                const PairTable pairs = pair_table(table);
                built[static_cast<std::size_t>(table)] = new HuffmanTable(pairs.codes, pairs.size * pairs.size, pairs.size);
            }
        }
        return built;
    }();
    return index >= 0 && index < 32 ? decoders[static_cast<std::size_t>(index)] : nullptr;
}

const HuffmanTable& quad_decoder_a()
{
    static const HuffmanTable decoder(quad_table_a(), 16);
    return decoder;
}

}  // namespace kelbrin::layer3
