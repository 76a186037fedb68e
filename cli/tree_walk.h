#pragma once

#include "platform/files.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kelbrin {

struct WalkedFile {
    std::string path;       // as it can be opened
    std::string relative;   // the operand's base name and the path below it: "Music/a/b.mp3"
    FileKind kind = FileKind::other;  // of the name itself: a symbolic link is a link
    std::int64_t size = -1;           // of a regular file; -1 otherwise
    bool operand = false;             // named by the user, not met in a walk
};

struct Walk {
    std::vector<WalkedFile> files;
    std::vector<std::string> errors;  // "kelbrin: DIR: reason", for directories that could not be read
};

// The files the operands name. With recursive, a directory stands for
// everything below it, walked depth first, each directory's entries in
// byte order of their names; symbolic links met in the walk are listed as
// links and never followed, while an operand that is a symbolic link to a
// directory is walked (the user named it). Without recursive, each operand
// stands for itself, and is looked at only when its size is wanted (for a
// progress line over the whole run): a batch opens it anyway.
enum class OperandSizes { wanted, not_wanted };
Walk walk_operands(const std::vector<std::string>& operands, bool recursive,
                   OperandSizes sizes = OperandSizes::wanted);

// Makes the directories of relative paths under the top directory, as a
// mirror of a walked tree needs them: "a/b/c.mp3" makes TOP/a and TOP/a/b.
// A walk lists a directory's files together, so the directories of the
// last path are remembered and not asked for again by the next file there.
class MirrorDirectories {
public:
    explicit MirrorDirectories(std::string top) : top_(std::move(top)) {}
    // 0, or the failure, with the directory that could not be made.
    int make_parents_of(const std::string& relative, std::string& failed_directory);

private:
    std::string top_;
    std::string last_made_;  // relative, without the name; empty for none
};

}  // namespace kelbrin
