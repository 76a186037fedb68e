#pragma once
// Walking the trees that operands name, through open directory handles: each
// directory is opened from its parent's handle, never through a symbolic
// link, and each file is handed on as a name in its open directory. Nothing
// is looked up by its whole path again, so a directory swapped for a link
// mid-run cannot lead anywhere else, and no depth is too deep.

#include "platform/file_tree.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kelbrin {

// A file met in a walk (anything but a directory), valid during the call.
struct WalkedEntry {
    const Directory& directory;  // open, the file's own
    const std::string& name;     // its name there
    std::string shown;           // the path as reached: "Music/a/b.mp3"
    std::string relative;        // the operand's base name and the path below it: "Music/a/b.mp3"
    const FileStatus& listed;    // as the listing saw it
    // Keeps the directory open for a job that outlives the call (-j).
    std::shared_ptr<const Directory> keep_open;
};

// What a mode does with what the walk meets.
class TreeVisitor {
public:
    virtual ~TreeVisitor() = default;
    // An operand that is not walked: a file, or anything when not recursing.
    virtual void operand(const std::string& path) = 0;
    // A file met in a walk.
    virtual void file(const WalkedEntry& entry) = 0;
    // After a directory's entries, while it is still open.
    virtual void leaving(const Directory&) {}
    // A directory not to walk (the target of the run, say): the reason, or empty.
    virtual std::string reason_to_skip(const FileStatus&) { return ""; }
    // A directory left out, with the reason.
    virtual void skipped(const std::string& shown, const std::string& reason) = 0;
    // "kelbrin: DIR: reason", for a directory that could not be read.
    virtual void error(const std::string& message) = 0;
};

// Hands each operand to the visitor; with recursive, a directory (or a
// symbolic link to one: the user named it) stands for every file below it,
// walked depth first, each directory's entries in byte order of their names.
// Each directory is walked once in a run, however many operands lead to it.
void walk_operands(const std::vector<std::string>& operands, bool recursive, TreeVisitor& visitor);

// The directories of a mirror of a walked tree under a top directory,
// made (and opened) as files need them: "a/b/c.mp3" makes TOP/a and TOP/a/b.
// The open directories of the last file are kept for the next, which is
// usually beside it.
class MirrorDirectories {
public:
    explicit MirrorDirectories(const Directory& top) : top_(top) {}
    // The open directory for the relative path's file, or null with the
    // failure and the directory that could not be made. The top itself is
    // not owned: it outlives the mirror.
    std::shared_ptr<const Directory> directory_for(const std::string& relative, int& error,
                                                   std::string& failed_directory);

private:
    const Directory& top_;
    std::vector<std::string> names_;  // the open chain below the top
    std::vector<std::shared_ptr<const Directory>> opened_;
};

}  // namespace kelbrin
