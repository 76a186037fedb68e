#pragma once

#include "platform/file_tree.h"

#include <string>

namespace kelbrin {

// A new file that appears under its name only when commit() succeeds. Until
// then the bytes go to a temporary file in the same directory: on Linux an
// anonymous one (O_TMPFILE) where the file system offers it, otherwise a
// hidden name created exclusively. Every step is taken through the open
// directory, never its path. The destructor removes whatever was not
// committed.
class OutputFile {
public:
    // `name` in `directory`, which must stay open as long as this.
    OutputFile(const Directory& directory, std::string name);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates the temporary file (on POSIX with mode 0666 less the umask,
    // and never more than `permissions`). 0, or the failure.
    int open(unsigned permissions = 0666);
    // The temporary file's bytes can be written over until it is committed.
    ByteSink& sink() { return sink_; }
    OpenFile& file() { return file_; }

    // Gives the finished file its name, never replacing anything there:
    // a failure that is_name_taken() when the name was taken meanwhile.
    // 0, or the failure; the temporary file is gone either way.
    int commit();

    // Gives the finished file its name in one atomic step, replacing what is
    // there; its bytes are on the disk first, so a crash leaves the old file
    // or the new one, whole. It takes the owner, mode and attributes of the
    // file it replaces: of `original` when given (the file read, when a file
    // is repaired where it is), else of what is at the name. The directory
    // is synced only when asked: a caller replacing many files in one
    // directory syncs it once. 0, or the failure.
    enum class SyncDirectory { now, later };
    int commit_replacing(const OpenFile* original = nullptr, SyncDirectory sync = SyncDirectory::now);

    // The same in two steps, so that a caller can make its last checks
    // between them, as close to the rename as can be: everything but the
    // rename, then the rename. Where data_sync_can_wait(), the bytes may be
    // left for sync_waiting_data() to put on the disk together with other
    // files' before any of them is renamed.
    enum class SyncData { now, with_others };
    int prepare_replacing(const OpenFile* original, SyncData sync = SyncData::now);
    int replace(SyncDirectory sync);

    // Whether the system can put the bytes of many files on the disk in one
    // step (Linux: syncfs).
    static bool data_sync_can_wait();
    // Puts every file's bytes on the file system of the directory on the
    // disk. 0, or the failure.
    static int sync_waiting_data(const Directory& directory);

private:
    int open_anonymous(unsigned permissions);
    int open_named(unsigned permissions);
    int commit_anonymous();
    int commit_named();
    int name_anonymous();
    int name_and_close();
    template <typename Create>
    int create_unique(Create create);
    void remove_temporary();

    const Directory& directory_;
    std::string name_;
    std::string temp_name_;  // empty while anonymous
    int interrupt_slot_ = -1;
    OpenFile file_;

    class RewritableSink : public ByteSink {
    public:
        explicit RewritableSink(OpenFile& file) : file_(file) {}
        int write_all(const unsigned char* data, std::size_t size) override { return file_.write_all(data, size); }
        int write_all(std::span<const unsigned char> first, std::span<const unsigned char> second) override
        {
            return file_.write_all(first, second);
        }
        bool can_rewrite() const override { return true; }
        int rewrite(std::uint64_t offset, const unsigned char* data, std::size_t size) override
        {
            return file_.write_at(offset, data, size);
        }

    private:
        OpenFile& file_;
    };
    RewritableSink sink_{file_};
};

}  // namespace kelbrin
