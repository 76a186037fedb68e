#include "platform/output_file.h"

#include "platform/interrupts.h"
#include "platform/paths.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <random>
#include <utility>
#include <stdio.h>
#include <unistd.h>

namespace kelbrin {

namespace {

constexpr mode_t new_file_mode = 0666;  // the umask takes its share
constexpr std::size_t temporary_suffix_size = sizeof ".kelbrin-12345678" - 1;

[[maybe_unused]] int descriptor(const OpenFile& file)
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
    return create_unique([this](const std::string& name) {
        const int fd = ::open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, new_file_mode);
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
    return create_unique([this](const std::string& name) { return link_open_file(descriptor(file_), name); });
#else
    return EOPNOTSUPP;
#endif
}

int OutputFile::commit_replacing()
{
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
