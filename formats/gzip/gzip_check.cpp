#include "formats/gzip/gzip_check.h"

#include <zlib.h>

#include <array>
#include <algorithm>

namespace kelbrin::formats::gzip {

namespace {

bool starts_like_gzip(const unsigned char* data, std::size_t size)
{
    return size >= 3 && data[0] == 0x1F && data[1] == 0x8B && data[2] == 8;
}

// One stream of bytes inflated member after member, each checked against
// its trailer by zlib itself (gzip mode checks the CRC-32 and ISIZE).
class MemberWalk {
public:
    MemberWalk()
    {
        ready_ = inflateInit2(&stream_, 15 + 16) == Z_OK;
        state_ = ready_ ? State::in_member : State::broken;
    }
    ~MemberWalk()
    {
        if (ready_)
            inflateEnd(&stream_);
    }
    MemberWalk(const MemberWalk&) = delete;
    MemberWalk& operator=(const MemberWalk&) = delete;

    void add(const unsigned char* data, std::size_t size)
    {
        while (size > 0 && state_ != State::broken) {
            // zlib counts in uInt: feed at most 1 GiB at a time.
            const std::size_t piece = std::min<std::size_t>(size, 1u << 30);
            piece_start_ = data;
            add_piece(data, piece);
            fed_ += piece;
            data += piece;
            size -= piece;
        }
    }

    // Whole: at least one member, each checked, nothing after them but zeros.
    Soundness finish() const
    {
        return state_ == State::between_members || state_ == State::trailing_zeros ? Soundness::whole
                                                                                    : Soundness::broken;
    }
    std::uint64_t broken_at() const { return broken_at_; }
    // The bytes stopped inside a member, and nothing was wrong before.
    bool ended_inside() const { return state_ == State::in_member; }

private:
    enum class State { in_member, between_members, trailing_zeros, broken };

    void add_piece(const unsigned char* data, std::size_t size)
    {
        stream_.next_in = const_cast<unsigned char*>(data);
        stream_.avail_in = static_cast<uInt>(size);
        while (state_ != State::broken) {
            if (state_ != State::in_member) {
                if (stream_.avail_in == 0)
                    break;
                if (!next_member())
                    continue;
            }
            stream_.next_out = scratch_.data();
            stream_.avail_out = static_cast<uInt>(scratch_.size());
            const int result = inflate(&stream_, Z_NO_FLUSH);
            if (result == Z_STREAM_END) {
                state_ = State::between_members;
            } else if (result != Z_OK && result != Z_BUF_ERROR) {
                break_here();
            } else if (result == Z_BUF_ERROR || stream_.avail_out != 0) {
                // It took all the input it could: more is needed. (With
                // its output full it may hold more to give: round again.)
                break;
            }
        }
    }

    // After a member: another one, or zeros to the end (padding). False
    // when the byte was taken as padding or broke the file.
    bool next_member()
    {
        const unsigned char byte = stream_.next_in[0];
        if (byte == 0 || state_ == State::trailing_zeros) {
            if (byte != 0) {
                break_here();
                return false;
            }
            state_ = State::trailing_zeros;
            ++stream_.next_in;
            --stream_.avail_in;
            return false;
        }
        if (inflateReset(&stream_) != Z_OK) {
            break_here();
            return false;
        }
        state_ = State::in_member;
        return true;
    }

    void break_here()
    {
        state_ = State::broken;
        broken_at_ = fed_ + static_cast<std::uint64_t>(stream_.next_in - piece_start_);
    }

    z_stream stream_{};
    bool ready_ = false;
    State state_ = State::in_member;
    std::uint64_t fed_ = 0;
    std::uint64_t broken_at_ = 0;
    const unsigned char* piece_start_ = nullptr;
    std::array<unsigned char, 64 * 1024> scratch_{};
};

class GzipChecker final : public FormatChecker {
public:
    void add_as_is(const unsigned char* data, std::size_t size) override { feed(as_is_, as_is_head_, data, size); }
    void add_repaired(const unsigned char* data, std::size_t size) override
    {
        feed(repaired_, repaired_head_, data, size);
    }

    StructureCheck finish() override
    {
        StructureCheck check;
        if (!starts_like_gzip(as_is_head_.bytes.data(), as_is_head_.size))
            return check;
        check.format = "gzip";
        check.complete = true;
        const MemberWalk nothing_fed;
        const MemberWalk& as_is = as_is_ ? *as_is_ : nothing_fed;
        const MemberWalk& repaired = repaired_ ? *repaired_ : nothing_fed;
        check.as_is = as_is.finish();
        check.repaired = repaired.finish();
        check.intact_bytes = check.as_is == Soundness::whole ? 0 : as_is.broken_at();
        check.ends_early = as_is.ended_inside() && repaired.ended_inside();
        return check;
    }

private:
    struct Head {
        std::array<unsigned char, 3> bytes{};
        std::size_t size = 0;
    };

    // Each walk is made when first needed: most files are not gzip, and
    // cost no inflater.
    void feed(std::unique_ptr<MemberWalk>& walk, Head& head, const unsigned char* data, std::size_t size)
    {
        for (std::size_t i = 0; i < size && head.size < head.bytes.size(); ++i)
            head.bytes[head.size++] = data[i];
        // Not gzip: nothing to inflate.
        if (as_is_head_.size >= 3 && !starts_like_gzip(as_is_head_.bytes.data(), as_is_head_.size))
            return;
        if (!walk)
            walk = std::make_unique<MemberWalk>();
        walk->add(data, size);
    }

    std::unique_ptr<MemberWalk> as_is_;
    std::unique_ptr<MemberWalk> repaired_;
    Head as_is_head_;
    Head repaired_head_;
};

}  // namespace

std::unique_ptr<FormatChecker> make_checker()
{
    return std::make_unique<GzipChecker>();
}

Soundness check_bytes(const unsigned char* data, std::size_t size)
{
    if (!starts_like_gzip(data, size))
        return Soundness::unknown;
    MemberWalk walk;
    walk.add(data, size);
    return walk.finish();
}

}  // namespace kelbrin::formats::gzip
