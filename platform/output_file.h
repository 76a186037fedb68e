#pragma once

#include "files.h"

#include <string>

namespace kelbrin {

// A new file that appears at its path only when commit() succeeds. Until
// then the bytes go to a temporary file in the same directory: on Linux an
// anonymous one (O_TMPFILE) where the file system offers it, otherwise a
// hidden name created exclusively. The destructor removes whatever was not
// committed.
class OutputFile {
public:
    explicit OutputFile(std::string path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Creates the temporary file (on POSIX with mode 0666 less the umask).
    // 0, or the failure.
    int open();
    ByteSink& sink() { return file_; }

    // Gives the finished file its name, never replacing anything there:
    // a failure that is_name_taken() when the name was taken meanwhile.
    // 0, or the failure; the temporary file is gone either way.
    int commit();

    // Gives the finished file its name in one atomic step, replacing what is
    // there; its bytes are on the disk first, so a crash leaves the old file
    // or the new one, whole. 0, or the failure.
    int commit_replacing();

private:
    int open_anonymous(const std::string& directory);
    int open_named();
    int commit_anonymous();
    int commit_named();
    int name_anonymous();
    template <typename Create>
    int create_unique(Create create);
    void remove_temporary();

    std::string path_;
    std::string temp_path_;  // empty while anonymous
    int interrupt_slot_ = -1;
    OpenFile file_;
};

}  // namespace kelbrin
