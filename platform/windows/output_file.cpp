#include "platform/output_file.h"

#include "platform/interrupts.h"
#include "platform/paths.h"
#include "platform/system_error.h"
#include "platform/windows/wide.h"

#include <cstdio>
#include <random>
#include <utility>

namespace kelbrin {

namespace {

int last_error()
{
    return static_cast<int>(GetLastError());
}

std::string in(const Directory& directory, const std::string& name)
{
    const std::string& path = directory.path();
    if (!path.empty() && (path.back() == '\\' || path.back() == '/' || path.back() == ':'))
        return path + name;
    return path + "\\" + name;
}

}  // namespace

OutputFile::OutputFile(const Directory& directory, std::string name) : directory_(directory), name_(std::move(name)) {}

OutputFile::~OutputFile()
{
    remove_temporary();
}

// Windows has no permission bits to narrow: the new file inherits the
// directory's access, as the original did.
int OutputFile::open(unsigned permissions)
{
    return open_named(permissions);
}

// Windows has no anonymous files that can be given a name later.
int OutputFile::open_anonymous(unsigned)
{
    return ERROR_NOT_SUPPORTED;
}

int OutputFile::name_anonymous()
{
    return ERROR_NOT_SUPPORTED;
}

int OutputFile::commit_anonymous()
{
    return ERROR_NOT_SUPPORTED;
}

template <typename Create>
int OutputFile::create_unique(Create create)
{
    std::random_device entropy;
    // A name has at most 255 UTF-16 units, never more than its UTF-8 bytes:
    // the output's name is left out of the temporary one where it may not fit.
    std::string base(1, '.');
    base += name_;
    if (base.size() + sizeof ".kelbrin-12345678" - 1 > 255)
        base.clear();
    const std::string stem = base + ".kelbrin-";
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(entropy()));
        std::string candidate = stem + suffix;
        // Registered before it exists: no interrupt falls in between.
        interrupt_slot_ = remove_on_interrupt(directory_, candidate);
        const int error = create(candidate);
        if (error == 0) {
            temp_name_ = std::move(candidate);
            return 0;
        }
        forget_on_interrupt(std::exchange(interrupt_slot_, -1));
        if (!is_name_taken(error))
            return error;
    }
    return ERROR_FILE_EXISTS;
}

int OutputFile::open_named(unsigned)
{
    return create_unique([this](const std::string& name) {
        // FILE_SHARE_DELETE: an interrupt can remove it while it is open.
        const HANDLE handle = CreateFileW(to_wide(in(directory_, name)).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                          nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE)
            return last_error();
        file_ = OpenFile(reinterpret_cast<NativeFile>(handle));
        return 0;
    });
}

int OutputFile::commit()
{
    return commit_named();
}

int OutputFile::commit_named()
{
    if (const int error = file_.close())
        return error;
    // Without MOVEFILE_REPLACE_EXISTING the move fails if the name is taken.
    if (!MoveFileExW(to_wide(in(directory_, temp_name_)).c_str(), to_wide(in(directory_, name_)).c_str(),
                     MOVEFILE_WRITE_THROUGH))
        return last_error();
    forget_on_interrupt(std::exchange(interrupt_slot_, -1));
    temp_name_.clear();
    return 0;
}

int OutputFile::commit_replacing(const OpenFile* original, SyncDirectory sync)
{
    if (const int error = prepare_replacing(original))
        return error;
    return replace(sync);
}

bool OutputFile::data_sync_can_wait()
{
    return false;
}

int OutputFile::sync_waiting_data(const Directory&)
{
    return 0;
}

int OutputFile::prepare_replacing(const OpenFile*, SyncData)
{
    if (const int error = file_.sync())
        return error;
    return file_.close();
}

int OutputFile::replace(SyncDirectory)
{
    const std::wstring target = to_wide(in(directory_, name_));
    // The file replaced keeps being read-only, hidden or a system file.
    // Windows will not move a file over a read-only one: that attribute is
    // taken off for the move, and put back if the move fails.
    constexpr DWORD kept_kinds =
        FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
    const DWORD old_attributes = GetFileAttributesW(target.c_str());
    const DWORD kept = old_attributes == INVALID_FILE_ATTRIBUTES ? 0 : old_attributes & kept_kinds;
    const bool was_read_only = kept & FILE_ATTRIBUTE_READONLY;
    if (was_read_only && !SetFileAttributesW(target.c_str(), old_attributes & ~FILE_ATTRIBUTE_READONLY))
        return last_error();
    if (!MoveFileExW(to_wide(in(directory_, temp_name_)).c_str(), target.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const int error = last_error();
        if (was_read_only)
            SetFileAttributesW(target.c_str(), old_attributes);
        return error;
    }
    forget_on_interrupt(std::exchange(interrupt_slot_, -1));
    temp_name_.clear();
    // The repair is in place whatever happens here; a file system that
    // takes no attributes leaves the new file with its own.
    if (kept != 0) {
        const DWORD now = GetFileAttributesW(target.c_str());
        if (now != INVALID_FILE_ATTRIBUTES)
            SetFileAttributesW(target.c_str(), (now & ~FILE_ATTRIBUTE_NORMAL) | kept);
    }
    return 0;
}

void OutputFile::remove_temporary()
{
    file_ = OpenFile();
    if (!temp_name_.empty()) {
        DeleteFileW(to_wide(in(directory_, temp_name_)).c_str());
        forget_on_interrupt(std::exchange(interrupt_slot_, -1));
        temp_name_.clear();
    }
}

}  // namespace kelbrin
