/*
 * Walks the directories named as operands and hands what it meets to a TreeVisitor, and makes
 * matching directories under a target. walk_operands sends each operand either to the visitor
 * directly or to a Walker, whose walk and enter call each other down the tree. One Walker serves
 * all operands of a call, so its set of device and file numbers keeps a directory from being
 * walked twice. MirrorDirectories stands apart from the walk: it turns a relative path into an
 * open directory, reusing the chain left by the path before.
 */
#include "cli/tree_walk.h"

#include "platform/paths.h"
#include "platform/system_error.h"

#include <algorithm>
#include <memory>

namespace kelbrin {

namespace {

std::string joined(const std::string& directory, const std::string& name)
{
    return join_path(directory, name);
}

// "a/b/" -> "b"; "/" and "." -> "" (the walk then mirrors their contents directly).
std::string operand_name(std::string operand)
{
    // Stops at one character, so that "/" is not stripped down to nothing.
    while (operand.size() > 1 && std::string(path_separators).find(operand.back()) != std::string::npos)
        operand.pop_back();
    std::string name = base_name_of(operand);
    return name == "." || name == ".." || name == "/" ? "" : name;
}

class Walker {
public:
    explicit Walker(TreeVisitor& visitor) : visitor_(visitor) {}

    void walk_top(const std::string& operand)
    {
        // Shared, because each file's entry carries a reference that may keep the directory open
        // after the walk has moved on.
        auto top = std::make_shared<Directory>();
        if (const int error = open_directory(operand, *top)) {
            visitor_.error("kelbrin: " + operand + ": " + error_text(error));
            return;
        }
        FileStatus status;
        // Asked of the open handle and not of the path, so the identity recorded is that of the
        // directory about to be listed.
        if (const int error = status_of(*top, status)) {
            visitor_.error("kelbrin: " + operand + ": " + error_text(error));
            return;
        }
        if (!first_time(status, operand))
            return;
        walk(top, operand, operand_name(operand));
    }

private:
    // Whether the directory is to be walked: not yet walked, not to be skipped.
    bool first_time(const FileStatus& status, const std::string& shown)
    {
        if (const std::string reason = visitor_.reason_to_skip(status); !reason.empty()) {
            visitor_.skipped(shown, reason);
            return false;
        }
        // Recorded before its contents are walked, so a directory met again further down is passed
        // over without a message. One that is skipped above is not recorded, and its reason is
        // given each time it is met.
        return walked_.insert({status.identity.device, status.identity.file}).second;
    }

    // shown starts with the operand as typed and relative with its base name: for the operand
    // "x/Music" and a file a, they are "x/Music/a" and "Music/a".
    void walk(const std::shared_ptr<const Directory>& open, const std::string& shown, const std::string& relative)
    {
        const Directory& directory = *open;
        std::vector<DirectoryEntry> entries;
        if (const int error = list_directory(directory, entries)) {
            visitor_.error("kelbrin: " + shown + ": " + error_text(error));
            return;
        }
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
        for (const DirectoryEntry& entry : entries) {
            const std::string entry_shown = joined(shown, entry.name);
            const std::string entry_relative = joined(relative, entry.name);
            if (entry.status.kind == FileKind::directory)
                enter(open, entry, entry_shown, entry_relative);
            else
                visitor_.file({directory, entry.name, entry_shown, entry_relative, entry.status, open});
        }
        // Comes after the subdirectories are done as well, since enter returns only then. A
        // directory that could not be listed has returned above and gets no such call.
        visitor_.leaving(directory);
    }

    void enter(const std::shared_ptr<const Directory>& parent, const DirectoryEntry& entry, const std::string& shown,
               const std::string& relative)
    {
        if (!first_time(entry.status, shown))
            return;
        auto below = std::make_shared<Directory>();
        if (const int error = open_subdirectory(*parent, entry.name, *below)) {
            // Swapped for a link or a file since the listing: that is what it is now.
            FileStatus now;
            // If it is still a directory, or its status cannot be had, the failure to open it is
            // what gets reported.
            if (status_of_entry(*parent, entry.name, now) == 0 && now.kind != FileKind::directory)
                visitor_.file({*parent, entry.name, shown, relative, now, parent});
            else
                visitor_.error("kelbrin: " + shown + ": " + error_text(error));
            return;
        }
        // below stays on the stack during this call, so every directory from the top down to the
        // current one is open at once.
        walk(below, shown, relative);
    }

    TreeVisitor& visitor_;
    std::set<std::pair<std::uint64_t, std::uint64_t>> walked_;
};

bool is_directory_to_walk(const std::string& operand)
{
    FileStatus status;
    return status_of_path(operand, true, status) == 0 && status.kind == FileKind::directory;
}

}  // namespace

void walk_operands(const std::vector<std::string>& operands, bool recursive, TreeVisitor& visitor)
{
    Walker walker(visitor);
    for (const std::string& operand : operands) {
        // "-" goes to the visitor even if a directory has that name. So does an operand whose
        // status cannot be read, which leaves it to the visitor to deal with a missing file.
        if (recursive && operand != "-" && is_directory_to_walk(operand))
            walker.walk_top(operand);
        else
            visitor.operand(operand);
    }
}

// After "a/x/d.mp3", a call for "a/b/c.mp3" wants a and b, keeps a, lets go of x and makes b
// inside the open a. Failure is told by the null result: error is written only when a level has to
// be made, so a call served from the kept chain leaves it as it was.
std::shared_ptr<const Directory> MirrorDirectories::directory_for(const std::string& relative, int& error,
                                                                  std::string& failed_directory)
{
    std::vector<std::string> wanted;
    // Only pieces that end in a separator are taken, which leaves out the file's own name.
    for (std::size_t start = 0, slash; (slash = relative.find_first_of(path_separators, start)) != std::string::npos;
         start = slash + 1)
        wanted.push_back(relative.substr(start, slash - start));
    std::size_t kept = 0;
    while (kept < names_.size() && kept < wanted.size() && names_[kept] == wanted[kept])
        ++kept;
    // Both lists are cut to the same length, as names_[i] must name opened_[i]. A directory
    // dropped here stays open for as long as a job still holds its pointer.
    names_.resize(kept);
    opened_.resize(kept);
    for (std::size_t level = kept; level < wanted.size(); ++level) {
        const Directory& parent = level == 0 ? top_ : *opened_[level - 1];
        auto made = std::make_shared<Directory>();
        error = make_subdirectory(parent, wanted[level]);
        if (error == 0)
            error = open_subdirectory(parent, wanted[level], *made);
        if (error != 0) {
            // The levels made before this one stay in both lists, ready for the next call.
            failed_directory = joined(parent.path(), wanted[level]);
            return nullptr;
        }
        names_.push_back(wanted[level]);
        opened_.push_back(std::move(made));
    }
    // A file directly under the top gets a pointer whose deleter does nothing, since the top
    // belongs to the caller.
    return wanted.empty() ? std::shared_ptr<const Directory>(&top_, [](const Directory*) {}) : opened_.back();
}

}  // namespace kelbrin
