#include "tree_walk.h"

#include "platform/file_tree.h"
#include "platform/paths.h"
#include "platform/system_error.h"

#include <algorithm>

namespace kelbrin {

namespace {

std::string joined(const std::string& directory, const std::string& name)
{
    if (!directory.empty() && std::string(path_separators).find(directory.back()) != std::string::npos)
        return directory + name;
    return directory + "/" + name;
}

// "a/b/" -> "b"; "/" and "." -> "" (the walk then mirrors their contents directly).
std::string operand_name(std::string operand)
{
    while (operand.size() > 1 && std::string(path_separators).find(operand.back()) != std::string::npos)
        operand.pop_back();
    std::string name = base_name_of(operand);
    return name == "." || name == ".." || name == "/" ? "" : name;
}

void walk_directory(const std::string& path, const std::string& relative, Walk& walk)
{
    std::vector<DirectoryEntry> entries;
    if (const int error = list_directory(path, entries)) {
        walk.errors.push_back("kelbrin: " + path + ": " + error_text(error));
        return;
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    for (const DirectoryEntry& entry : entries) {
        const std::string entry_path = joined(path, entry.name);
        const std::string entry_relative = relative.empty() ? entry.name : relative + "/" + entry.name;
        if (entry.kind == FileKind::directory)
            walk_directory(entry_path, entry_relative, walk);
        else
            walk.files.push_back({entry_path, entry_relative, entry.kind, entry.size});
    }
}

}  // namespace

Walk walk_operands(const std::vector<std::string>& operands, bool recursive, OperandSizes sizes)
{
    Walk walk;
    for (const std::string& operand : operands) {
        if (!recursive && sizes == OperandSizes::not_wanted) {
            walk.files.push_back({operand, base_name_of(operand), FileKind::regular, -1, true});
            continue;
        }
        FileStatus status;
        const int error = status_of_path(operand, false, status);
        FileStatus target = status;
        if (error == 0 && status.kind == FileKind::symbolic_link && status_of_path(operand, true, target) != 0)
            target = status;
        if (error == 0 && recursive && target.kind == FileKind::directory) {
            walk_directory(operand, operand_name(operand), walk);
            continue;
        }
        // Whatever it is, the consumer opens it and reports on it.
        walk.files.push_back({operand, base_name_of(operand), error == 0 ? status.kind : FileKind::regular,
                              error == 0 ? target.size : -1, true});
    }
    return walk;
}

int MirrorDirectories::make_parents_of(const std::string& relative, std::string& failed_directory)
{
    const std::size_t last_slash = relative.rfind('/');
    if (last_slash == std::string::npos)
        return 0;
    const std::string parent = relative.substr(0, last_slash);
    if (parent == last_made_)
        return 0;
    for (std::size_t slash = relative.find('/'); slash != std::string::npos; slash = relative.find('/', slash + 1)) {
        const std::string directory = top_ + "/" + relative.substr(0, slash);
        if (const int error = make_directory(directory)) {
            failed_directory = directory;
            last_made_.clear();
            return error;
        }
    }
    last_made_ = parent;
    return 0;
}

}  // namespace kelbrin
