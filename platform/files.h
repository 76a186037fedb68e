#pragma once

#include "repair/byte_stream.h"

#include <cstdint>
#include <string>

namespace kelbrin {

// The system's handle of an open file: a descriptor on POSIX, a HANDLE on
// Windows.
using NativeFile = std::intptr_t;

// An open file, read from and written to as a byte stream. close() reports
// a failure; the destructor closes quietly what was never closed on purpose
// (the error paths).
class OpenFile : public ByteSource, public ByteSink {
public:
    OpenFile() = default;
    // Takes over a handle the caller opened.
    explicit OpenFile(NativeFile handle) : handle_(handle) {}
    OpenFile(OpenFile&& other) noexcept;
    OpenFile& operator=(OpenFile&& other) noexcept;
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() override;

    explicit operator bool() const { return handle_ != closed; }
    NativeFile native() const { return handle_; }

    ReadResult read(unsigned char* data, std::size_t capacity) override;
    int write_all(const unsigned char* data, std::size_t size) override;
    int write_all(std::span<const unsigned char> first, std::span<const unsigned char> second) override;
    // Writes over `size` bytes at `offset` from the start of the file, the
    // position of the next write kept. 0, or the failure.
    int write_at(std::uint64_t offset, const unsigned char* data, std::size_t size);
    // Cuts the file to its first `size` bytes; the next write goes there.
    // 0, or the failure.
    int truncate(std::uint64_t size);
    // Puts the bytes written so far on the disk. 0, or the failure.
    int sync();
    // 0, or the failure. The handle is gone either way.
    int close();

    static constexpr NativeFile closed = -1;

private:
    NativeFile handle_ = closed;
};

// Opens an existing file for reading. 0, or the failure.
int open_for_reading(const std::string& path, OpenFile& file);

enum class FileKind { regular, directory, symbolic_link, other };

// Which file it is, so that two paths to one file can be told apart from
// two files.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t file = 0;
    bool operator==(const FileIdentity&) const = default;
};

struct FileStatus {
    FileKind kind = FileKind::other;
    std::int64_t size = -1;  // of a regular file; -1 otherwise
    FileIdentity identity{};
    std::uint64_t links = 1;  // names the file has (hard links)
    unsigned permissions = 0777;  // the mode's permission bits (POSIX)
    std::int64_t modified = 0;    // modification time, in the system's own units
    std::int64_t changed = 0;     // status change time (POSIX; 0 where the system has none)
    bool owner_can_be_kept = true;  // whether this process could give a new file the same owner

    // Whether the contents may differ from when the other status was taken:
    // a write changes the size or the times.
    bool same_contents_as(const FileStatus& other) const
    {
        return identity == other.identity && size == other.size && modified == other.modified &&
               changed == other.changed;
    }
};

// 0, or the failure.
int status_of(const OpenFile& file, FileStatus& status);
// follow_links: of the file a symbolic link points to, not of the link.
int status_of_path(const std::string& path, bool follow_links, FileStatus& status);



// Whether anything at all is at the path: a file, readable or not, a
// directory, a special file, or a symbolic link, dangling or not.
bool path_exists(const std::string& path);

// The length of the open file, leaving its position as it was; -1 when it
// cannot be measured (a pipe, say).
std::int64_t length_of(const OpenFile& file);

// The longest name of a file the directory takes; the usual limit when it
// cannot be asked (it does not exist yet, say).
std::size_t longest_name_in(const std::string& directory);
// The longest path the system takes.
std::size_t longest_path();

// Whether the directory takes new names but lets none be removed or
// replaced (chattr +a on Linux); false where the system cannot tell.
bool is_append_only_directory(const std::string& directory);

// Whether standard error goes to a terminal (a console on Windows).
bool standard_error_is_terminal();

}  // namespace kelbrin
