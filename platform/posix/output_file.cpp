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

#ifdef KELBRIN_LINUX_EXTRAS
// Gives an anonymous file a name; fails with EEXIST if the name is taken.
// 0, or the errno of the failure.
int link_open_file(int fd, const std::string& name)
{
    char proc_path[64];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, proc_path, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return 0;
    const int error = errno;
    // Without /proc, only a process allowed to link by descriptor can do it.
    if (error == ENOENT && ::access("/proc/self/fd", F_OK) != 0)
        return ::linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0 ? 0 : errno;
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

// A name's value, read into `value`. 0, or the errno.
int read_attribute(const std::string& path, const char* name, std::vector<char>& value)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        const ssize_t size = ::getxattr(path.c_str(), name, nullptr, 0);
        if (size < 0)
            return errno;
        value.resize(static_cast<std::size_t>(size));
        const ssize_t got = ::getxattr(path.c_str(), name, value.data(), value.size());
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

// Every extended attribute of the file at `path`, the ACL among them, set
// on the open file too. Those the caller may not set (security.* and
// trusted.* for a user) are left out, as cp does; so are capabilities when
// asked. 0, or the errno.
int copy_attributes(const std::string& path, int fd, bool without_capabilities)
{
    std::vector<char> names;
    for (int attempt = 0;; ++attempt) {
        const ssize_t size = ::listxattr(path.c_str(), nullptr, 0);
        if (size < 0)
            return errno == ENOTSUP ? 0 : errno;
        if (size == 0)
            return 0;
        names.resize(static_cast<std::size_t>(size));
        const ssize_t got = ::listxattr(path.c_str(), names.data(), names.size());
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
        if (const int error = read_attribute(path, name, value)) {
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

// Gives the open file what the file at `path` has: its owner and group
// where the caller may set them, its mode (without set-user-ID and
// set-group-ID when the owner or group could not be kept, as cp -p does),
// and on Linux its ACL and other extended attributes. Through a symbolic
// link, the file it points to lends its access but no privileges: no
// set-ID bits, no capabilities (or a link in someone else's directory to a
// set-user-ID program would give them one of their own making). Nothing to
// do where no file is (a dangling symbolic link). 0, or the errno.
int keep_attributes(const std::string& path, int fd)
{
    struct stat old {};
    if (::lstat(path.c_str(), &old) != 0)
        return errno == ENOENT || errno == ENOTDIR ? 0 : errno;
    const bool through_link = S_ISLNK(old.st_mode);
    if (through_link && ::stat(path.c_str(), &old) != 0)
        return errno == ENOENT || errno == ENOTDIR || errno == ELOOP ? 0 : errno;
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
    if (::fchmod(fd, mode) != 0)
        return errno;
#ifdef __linux__
    return copy_attributes(path, fd, through_link);
#else
    return 0;
#endif
}

}  // namespace

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {}

OutputFile::~OutputFile()
{
    remove_temporary();
}

int OutputFile::open()
{
#ifdef KELBRIN_LINUX_EXTRAS
    const std::string directory = directory_of(path_);
    const int error = open_anonymous(directory);
    if (error == 0 || !anonymous_files_unsupported(error))
        return error;
#endif
    return open_named();
}

int OutputFile::open_anonymous([[maybe_unused]] const std::string& directory)
{
#ifdef KELBRIN_LINUX_EXTRAS
    const int fd = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, new_file_mode);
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
    const std::string directory = directory_of(path_) + "/";
    std::string base(1, '.');
    base += base_name_of(path_);
    if (base.size() + temporary_suffix_size > NAME_MAX)
        base.clear();
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[32];
        std::snprintf(suffix, sizeof suffix, ".kelbrin-%08x", static_cast<unsigned>(entropy()));
        std::string candidate = directory;
        candidate.append(base).append(suffix);
        // The name is registered before it exists, so that no interrupt can
        // fall between creating and registering it.
        interrupt_slot_ = remove_on_interrupt(candidate);
        const int error = create(candidate);
        if (error == 0) {
            temp_path_ = std::move(candidate);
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

int OutputFile::open_named()
{
    // A name made in an append-only directory could never be removed again.
    if (is_append_only_directory(directory_of(path_)))
        return EPERM;
    return create_unique([this](const std::string& name) {
        const int fd = ::open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, new_file_mode);
        if (fd < 0)
            return errno;
        file_ = OpenFile(fd);
        return 0;
    });
}

namespace {

// Puts the directory's new entry on the disk, so that the rename outlives a
// crash. Done after the file is in place, so a failure cannot undo the
// repair: it is only tried (some file systems cannot sync a directory).
void sync_directory_of(const std::string& path)
{
    const int fd = ::open(directory_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

// Links the anonymous file under a hidden name, so that it can be renamed.
int OutputFile::name_anonymous()
{
#ifdef KELBRIN_LINUX_EXTRAS
    return create_unique([this](const std::string& name) { return link_open_file(descriptor(file_), name); });
#else
    return EOPNOTSUPP;
#endif
}

int OutputFile::commit_replacing()
{
    // Before the new file has a name: never a moment with wider access.
    if (const int error = keep_attributes(path_, descriptor(file_)))
        return error;
    if (const int error = file_.sync())
        return error;
    if (temp_path_.empty()) {
        if (const int error = name_anonymous())
            return error;
    }
    if (const int error = file_.close())
        return error;
    if (::rename(temp_path_.c_str(), path_.c_str()) != 0)
        return errno;
    forget_on_interrupt(std::exchange(interrupt_slot_, -1));
    temp_path_.clear();
    sync_directory_of(path_);
    return 0;
}

int OutputFile::commit()
{
    return temp_path_.empty() ? commit_anonymous() : commit_named();
}

int OutputFile::commit_anonymous()
{
#ifdef KELBRIN_LINUX_EXTRAS
    if (const int error = link_open_file(descriptor(file_), path_)) {
        file_.close();
        return error;
    }
    // A close can still report a late write error; the name is ours to take back.
    if (const int error = file_.close()) {
        ::unlink(path_.c_str());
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
#ifdef KELBRIN_LINUX_EXTRAS
    if (::renameat2(AT_FDCWD, temp_path_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE) == 0) {
        forget_on_interrupt(std::exchange(interrupt_slot_, -1));
        temp_path_.clear();
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
#endif
    // A hard link refuses a taken name (where no exclusive rename exists),
    // and the temporary name is then removed.
    if (::link(temp_path_.c_str(), path_.c_str()) != 0)
        return errno;
    remove_temporary();
    return 0;
}

void OutputFile::remove_temporary()
{
    file_ = OpenFile();
    if (!temp_path_.empty()) {
        ::unlink(temp_path_.c_str());
        forget_on_interrupt(std::exchange(interrupt_slot_, -1));
        temp_path_.clear();
    }
}

}  // namespace kelbrin
