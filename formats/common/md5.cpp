/*
 * Hashes bytes into an MD5 digest as they arrive, in pieces of whatever size. add() cuts them into
 * 64-byte blocks for add_block(), which mixes each into state_ in four rounds of round_of(), and
 * holds the rest in pending_ until more comes. digest() pads a copy of the object and reads the
 * result from that, so adding can go on afterwards. Between calls of add(), pending_size_ stays
 * below 64.
 */
#include "formats/common/md5.h"

#include "formats/common/byte_order.h"

#include <algorithm>
#include <bit>

namespace kelbrin::formats {

namespace {

// floor(|sin(i + 1)| * 2^32), and each step's rotation.
constexpr std::array<std::uint32_t, 64> sines{
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};
// Four per round, used in turn by its sixteen steps: round 1 takes entries 4 to 7, that is 5, 9,
// 14 and 20.
constexpr std::array<int, 16> rotations{7, 12, 17, 22, 5, 9, 14, 20, 4, 11, 16, 23, 6, 10, 15, 21};

}  // namespace

// A round's four steps at a time, so that the registers keep their roles
// and the compiler can keep them in registers.
template <typename Mix>
void round_of(std::array<std::uint32_t, 4>& r, const std::array<std::uint32_t, 16>& words, std::size_t round, Mix mix,
              std::size_t first, std::size_t stride)
{
    auto& [a, b, c, d] = r;
    const int* rotation = &rotations[4 * round];
    for (std::size_t i = 0; i < 16; i += 4) {
        const std::size_t at = 16 * round + i;
        // Each step reads the register the step before it changed, so these four lines cannot
        // trade places. The word index wraps at 16: in round 1, with first 1 and stride 5, the
        // words go 1, 6, 11, 0.
        a = b + std::rotl(a + mix(b, c, d) + words[(first + stride * i) % 16] + sines[at], rotation[0]);
        d = a + std::rotl(d + mix(a, b, c) + words[(first + stride * (i + 1)) % 16] + sines[at + 1], rotation[1]);
        c = d + std::rotl(c + mix(d, a, b) + words[(first + stride * (i + 2)) % 16] + sines[at + 2], rotation[2]);
        b = c + std::rotl(b + mix(c, d, a) + words[(first + stride * (i + 3)) % 16] + sines[at + 3], rotation[3]);
    }
}

void Md5::add_block(const unsigned char* block)
{
    std::array<std::uint32_t, 16> words;
    for (std::size_t i = 0; i < 16; ++i)
        words[i] = le32(block + 4 * i);
    std::array<std::uint32_t, 4> r = state_;
    round_of(r, words, 0, [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & y) | (~x & z); }, 0, 1);
    round_of(r, words, 1, [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return (x & z) | (y & ~z); }, 1, 5);
    round_of(r, words, 2, [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; }, 5, 3);
    round_of(r, words, 3, [](std::uint32_t x, std::uint32_t y, std::uint32_t z) { return y ^ (x | ~z); }, 0, 7);
    for (std::size_t i = 0; i < 4; ++i)
        state_[i] += r[i];
}

void Md5::add(std::span<const unsigned char> bytes)
{
    length_ += bytes.size();
    if (pending_size_ > 0) {
        // A block begun by an earlier call is filled up first, or the bytes would be hashed out of
        // order.
        const std::size_t take = std::min(bytes.size(), pending_.size() - pending_size_);
        std::copy_n(bytes.begin(), take, pending_.begin() + static_cast<std::ptrdiff_t>(pending_size_));
        pending_size_ += take;
        bytes = bytes.subspan(take);
        if (pending_size_ < pending_.size())
            return;
        add_block(pending_.data());
        pending_size_ = 0;
    }
    for (; bytes.size() >= 64; bytes = bytes.subspan(64))
        add_block(bytes.data());
    std::copy(bytes.begin(), bytes.end(), pending_.begin());
    pending_size_ = bytes.size();
}

std::array<unsigned char, 16> Md5::digest() const
{
    Md5 end = *this;
    // Taken from this object's count, which the padding added to the copy does not raise.
    const std::uint64_t bits = length_ * 8;
    // A one bit, zeros up to 56 bytes into a block, and the length in bits.
    const unsigned char one = 0x80;
    end.add({&one, 1});
    static constexpr std::array<unsigned char, 64> zeros{};
    // After a 3-byte message 4 bytes are pending and 52 zeros follow. With 60 pending the length
    // no longer fits in the block, so 60 zeros run on to byte 56 of the next one.
    end.add(std::span(zeros).first((end.pending_size_ <= 56 ? 56 : 120) - end.pending_size_));
    std::array<unsigned char, 8> length;
    for (std::size_t i = 0; i < 8; ++i)
        length[i] = static_cast<unsigned char>(bits >> (8 * i));
    end.add(length);
    std::array<unsigned char, 16> out;
    for (std::size_t i = 0; i < 16; ++i)
        out[i] = static_cast<unsigned char>(end.state_[i / 4] >> (8 * (i % 4)));
    return out;
}

}  // namespace kelbrin::formats
