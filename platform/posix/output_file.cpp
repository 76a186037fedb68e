#include "platform/output_file.h"

#include "platform/interrupts.h"
#include "platform/paths.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <vector>
#ifdef __linux__
#include <sys/xattr.h>
#endif
#include <utility>
#include <stdio.h>
#include <unistd.h>

namespace kelbrin {

namespace {

constexpr mode_t new_file_mode = 0666;  // the umask takes its share
constexpr std::size_t temporary_suffix_size = sizeof ".kelbrin-12345678" - 1;

int descriptor(const OpenFile& file)
{
    return static_cast<int>(file.native());
}

int descriptor_of(const Directory& directory)
{
    return static_cast<int>(directory.native());
}

// For the calls that take only a path (extended attributes of what a
// symbolic link points to).
std::string path_of(const Directory& directory, const std::string& name)
{
    return directory.path().empty() || directory.path().back() == '/' ? directory.path() + name
                                                                       : directory.path() + "/" + name;
}

#ifdef KELBRIN_LINUX_EXTRAS
// Gives an anonymous file a name in the directory; fails with EEXIST if the
// name is taken. 0, or the errno of the failure.
int link_open_file(int fd, int directory, const std::string& name)
{
    char proc_path[64];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, proc_path, directory, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return 0;
    const int error = errno;
    // Without /proc, only a process allowed to link by descriptor can do it.
    if (error == ENOENT && ::access("/proc/self/fd", F_OK) != 0)
        return ::linkat(fd, "", directory, name.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
    return error;
}

bool anonymous_files_unsupported(int error)
{
    // EISDIR: kernels that predate O_TMPFILE see only O_DIRECTORY.
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}
#endif

#ifdef __linux__
// The ACL lives in this attribute; losing it can widen access (a group
// entry narrower than the mask, say), so it must be kept or nothing replaced.
constexpr const char access_acl[] = "system.posix_acl_access";

// Where the attributes come from: an open file, or a path.
struct AttributeSource {
    int fd = -1;         // when >= 0
    std::string path{};  // otherwise
};

ssize_t list_names(const AttributeSource& source, char* names, std::size_t size)
{
    return source.fd >= 0 ? ::flistxattr(source.fd, names, size) : ::listxattr(source.path.c_str(), names, size);
}

ssize_t value_of(const AttributeSource& source, const char* name, void* value, std::size_t size)
{
    return source.fd >= 0 ? ::fgetxattr(source.fd, name, value, size)
                          : ::getxattr(source.path.c_str(), name, value, size);
}

// A name's value, read into `value`. 0, or the errno.
int read_attribute(const AttributeSource& source, const char* name, std::vector<char>& value)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        const ssize_t size = value_of(source, name, nullptr, 0);
        if (size < 0)
            return errno;
        value.resize(static_cast<std::size_t>(size));
        const ssize_t got = value_of(source, name, value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<std::size_t>(got));
            return 0;
        }
        if (errno != ERANGE)  // grew meanwhile: again
            return errno;
    }
    return ERANGE;
}

// File capabilities: privileges, not access.
constexpr const char capabilities[] = "security.capability";

// Every extended attribute of the source, the ACL among them, set on the
// open file too. Those the caller may not set (security.* and trusted.*
// for a user) are left out, as cp does; so are capabilities when asked. 0,
// or the errno.
int copy_attributes(const AttributeSource& source, int fd, bool without_capabilities)
{
    std::vector<char> names;
    for (int attempt = 0;; ++attempt) {
        const ssize_t size = list_names(source, nullptr, 0);
        if (size < 0)
            return errno == ENOTSUP ? 0 : errno;
        if (size == 0)
            return 0;
        names.resize(static_cast<std::size_t>(size));
        const ssize_t got = list_names(source, names.data(), names.size());
        if (got >= 0) {
            names.resize(static_cast<std::size_t>(got));
            break;
        }
        if (errno != ERANGE || attempt == 2)
            return errno;
    }
    std::vector<char> value;
    for (std::size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1) {
        const char* name = names.data() + at;
        if (without_capabilities && std::strcmp(name, capabilities) == 0)
            continue;
        if (const int error = read_attribute(source, name, value)) {
            if (error == ENODATA)  // removed meanwhile
                continue;
            return error;
        }
        if (::fsetxattr(fd, name, value.data(), value.size(), 0) == 0)
            continue;
        const int error = errno;
        const bool not_ours_to_set = error == EPERM || error == EACCES || error == ENOTSUP;
        if (std::strcmp(name, access_acl) == 0 || !not_ours_to_set)
            return error;
    }
    return 0;
}
#endif

// Gives the open file the owner and group of `old` where the caller may set
// them, and its mode (without set-user-ID and set-group-ID when the owner or
// group could not be kept, as cp -p does, or when `old` was reached through
// a symbolic link). 0, or the errno.
int keep_owner_and_mode(const struct stat& old, bool through_link, int fd)
{
    mode_t mode = old.st_mode & 07777;
    if (through_link)
        mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
        if (errno != EPERM && errno != EINVAL)
            return errno;
        // Not allowed to give the file away: keep at least the group if we may.
        if (::fchown(fd, static_cast<uid_t>(-1), old.st_gid) != 0 && errno != EPERM && errno != EINVAL)
            return errno;
        mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    }
    return ::fchmod(fd, mode) == 0 ? 0 : errno;
}

// Gives the open file what the open original has: owner, group, mode and
// on Linux its ACL and other extended attributes. 0, or the errno.
int keep_attributes_of(int original, int fd)
{
    struct stat old {};
    if (::fstat(original, &old) != 0)
        return errno;
    if (const int error = keep_owner_and_mode(old, false, fd))
        return error;
#ifdef __linux__
    return copy_attributes({.fd = original}, fd, false);
#else
    return 0;
#endif
}

// The same from what is at `name` in the directory. Through a symbolic
// link, the file it points to lends its access but no privileges: no
// set-ID bits, no capabilities (or a link in someone else's directory to a
// set-user-ID program would give them one of their own making). Nothing to
// do where no file is (a dangling symbolic link). 0, or the errno.
int keep_attributes_at(int directory, const std::string& name, const std::string& path, int fd)
{
    struct stat old {};
    if (::fstatat(directory, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT || errno == ENOTDIR ? 0 : errno;
    const bool through_link = S_ISLNK(old.st_mode);
    if (through_link && ::fstatat(directory, name.c_str(), &old, 0) != 0)
        return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? 0 : errno;
    if (const int error = keep_owner_and_mode(old, through_link, fd))
        return error;
#ifdef __linux__
    return copy_attributes({.path = path}, fd, through_link);
#else
    (void)path;
    return 0;
#endif
}

}  // namespace

OutputFile::OutputFile(const Directory& directory, std::string name)
    : directory_(directory), name_(std::move(name))
{
}

OutputFile::~OutputFile()
{
    remove_temporary();
}

int OutputFile::open(unsigned permissions)
{
#ifdef KELBRIN_LINUX_EXTRAS
    const int error = open_anonymous(permissions);
    if (error == 0 || !anonymous_files_unsupported(error))
        return error;
#endif
    return open_named(permissions);
}

int OutputFile::open_anonymous([[maybe_unused]] unsigned permissions)
{
#ifdef KELBRIN_LINUX_EXTRAS
    const int fd = ::openat(descriptor_of(directory_), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC,
                            new_file_mode & permissions);
    if (fd < 0)
        return errno;
    file_ = OpenFile(fd);
    return 0;
#else
    return EOPNOTSUPP;
#endif
}

// Calls create(name) with fresh hidden names beside the output until one is
// not taken; create returns 0 or an errno. Keeps the name it took. The name
// carries the output's own name where that fits the file system's limit on
// a name, and only the random part where it does not.
template <typename Create>
int OutputFile::create_unique(Create create)
{
    std::random_device entropy;
    std::string base(1, '.');
    base += name_;
    if (base.size() + temporary_suffix_size > NAME_MAX)
        base.clear();
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".kelbrin-%08x", static_cast<unsigned>(entropy()));
        std::string candidate = base + suffix;
        // The name is registered before it exists, so that no interrupt can
        // fall between creating and registering it.
        interrupt_slot_ = remove_on_interrupt(directory_, candidate);
        const int error = create(candidate);
        if (error == 0) {
            temp_name_ = std::move(candidate);
            return 0;
        }
        forget_on_interrupt(std::exchange(interrupt_slot_, -1));
        // A file system whose names are shorter than NAME_MAX: without the
        // output's name it fits.
        if (error == ENAMETOOLONG && !base.empty()) {
            base.clear();
            continue;
        }
        if (error != EEXIST)
            return error;
    }
    return EEXIST;
}

int OutputFile::open_named(unsigned permissions)
{
    // A name made in an append-only directory could never be removed again.
    if (is_append_only(directory_))
        return EPERM;
    return create_unique([this, permissions](const std::string& name) {
        const int fd = ::openat(descriptor_of(directory_), name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC,
                                new_file_mode & permissions);
        if (fd < 0)
            return errno;
        file_ = OpenFile(fd);
        return 0;
    });
}

// Links the anonymous file under a hidden name, so that it can be renamed.
int OutputFile::name_anonymous()
{
#ifdef KELBRIN_LINUX_EXTRAS
    return create_unique([this](const std::string& name) {
        return link_open_file(descriptor(file_), descriptor_of(directory_), name);
    });
#else
    return EOPNOTSUPP;
#endif
}

int OutputFile::commit_replacing(const OpenFile* original, SyncDirectory sync)
{
    if (const int error = prepare_replacing(original))
        return error;
    return replace(sync);
}

bool OutputFile::data_sync_can_wait()
{
#ifdef KELBRIN_LINUX_EXTRAS
    return true;
#else
    return false;
#endif
}

int OutputFile::sync_waiting_data([[maybe_unused]] const Directory& directory)
{
#ifdef KELBRIN_LINUX_EXTRAS
    return ::syncfs(descriptor_of(directory)) == 0 ? 0 : errno;
#else
    return 0;
#endif
}

int OutputFile::prepare_replacing(const OpenFile* original, SyncData sync)
{
    // Before the new file has a name: never a moment with wider access.
    const int kept = original ? keep_attributes_of(descriptor(*original), descriptor(file_))
                              : keep_attributes_at(descriptor_of(directory_), name_, path_of(directory_, name_),
                                                   descriptor(file_));
    if (kept != 0)
        return kept;
    // Left to wait, an anonymous file stays open and nameless: nothing to
    // remove after an interrupt, however many wait.
    if (sync == SyncData::with_others && data_sync_can_wait() && temp_name_.empty())
        return 0;
    if (const int error = file_.sync())
        return error;
    return name_and_close();
}

int OutputFile::name_and_close()
{
    if (temp_name_.empty()) {
        if (const int error = name_anonymous())
            return error;
    }
    return file_.close();
}

int OutputFile::replace(SyncDirectory sync)
{
    if (file_) {
        if (const int error = name_and_close())
            return error;
    }
    const int directory = descriptor_of(directory_);
    if (::renameat(directory, temp_name_.c_str(), directory, name_.c_str()) != 0)
        return errno;
    forget_on_interrupt(std::exchange(interrupt_slot_, -1));
    temp_name_.clear();
    // After the file is in place, so a failure cannot undo the repair.
    if (sync == SyncDirectory::now)
        sync_directory(directory_);
    return 0;
}

int OutputFile::commit()
{
    return temp_name_.empty() ? commit_anonymous() : commit_named();
}

int OutputFile::commit_anonymous()
{
#ifdef KELBRIN_LINUX_EXTRAS
    const int directory = descriptor_of(directory_);
    if (const int error = link_open_file(descriptor(file_), directory, name_)) {
        file_.close();
        return error;
    }
    // A close can still report a late write error; the name is ours to take back.
    if (const int error = file_.close()) {
        ::unlinkat(directory, name_.c_str(), 0);
        return error;
    }
    return 0;
#else
    return EOPNOTSUPP;
#endif
}

int OutputFile::commit_named()
{
    if (const int error = file_.close())
        return error;
    const int directory = descriptor_of(directory_);
#ifdef KELBRIN_LINUX_EXTRAS
    if (::renameat2(directory, temp_name_.c_str(), directory, name_.c_str(), RENAME_NOREPLACE) == 0) {
        forget_on_interrupt(std::exchange(interrupt_slot_, -1));
        temp_name_.clear();
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
#endif
    // A hard link refuses a taken name (where no exclusive rename exists),
    // and the temporary name is then removed.
    if (::linkat(directory, temp_name_.c_str(), directory, name_.c_str(), 0) != 0)
        return errno;
    remove_temporary();
    return 0;
}

void OutputFile::remove_temporary()
{
    file_ = OpenFile();
    if (!temp_name_.empty()) {
        ::unlinkat(descriptor_of(directory_), temp_name_.c_str(), 0);
        forget_on_interrupt(std::exchange(interrupt_slot_, -1));
        temp_name_.clear();
    }
}

}  // namespace kelbrin
