#include "output_file.h"

#include "interrupts.h"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <stdio.h>
#include <unistd.h>

namespace kelbrin {

namespace {

constexpr mode_t new_file_mode = 0666;  // the umask takes its share

std::string directory_of(const std::string& path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

std::string base_name_of(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool anonymous_files_unsupported(int error)
{
    // EISDIR: kernels that predate O_TMPFILE see only O_DIRECTORY.
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL;
}

}  // namespace

OutputFile::OutputFile(std::string path) : path_(std::move(path)) {}

OutputFile::~OutputFile()
{
    remove_temporary();
}

int OutputFile::open()
{
    const std::string directory = directory_of(path_);
    const int error = open_anonymous(directory);
    if (error == 0 || !anonymous_files_unsupported(error))
        return error;
    return open_named(directory);
}

int OutputFile::open_anonymous(const std::string& directory)
{
    const int fd = ::open(directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, new_file_mode);
    if (fd < 0)
        return errno;
    file_ = UniqueFd(fd);
    return 0;
}

int OutputFile::open_named(const std::string& directory)
{
    std::random_device entropy;
    const std::string stem = directory + "/." + base_name_of(path_) + ".kelbrin-";
    for (int attempt = 0; attempt < 100; ++attempt) {
        char suffix[16];
        std::snprintf(suffix, sizeof suffix, "%08x", static_cast<unsigned>(entropy()));
        std::string candidate = stem + suffix;
        // The name is registered before it exists, so that no interrupt can
        // fall between creating and registering it.
        remove_on_interrupt(candidate.c_str());
        const int fd = ::open(candidate.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, new_file_mode);
        if (fd >= 0) {
            file_ = UniqueFd(fd);
            temp_path_ = std::move(candidate);
            return 0;
        }
        const int error = errno;
        forget_on_interrupt();
        if (error != EEXIST)
            return error;
    }
    return EEXIST;
}

int OutputFile::commit()
{
    return temp_path_.empty() ? commit_anonymous() : commit_named();
}

int OutputFile::commit_anonymous()
{
    char proc_path[64];
    std::snprintf(proc_path, sizeof proc_path, "/proc/self/fd/%d", file_.get());
    int linked = ::linkat(AT_FDCWD, proc_path, AT_FDCWD, path_.c_str(), AT_SYMLINK_FOLLOW);
    if (linked != 0 && errno == ENOENT && ::access("/proc/self/fd", F_OK) != 0)
        linked = ::linkat(file_.get(), "", AT_FDCWD, path_.c_str(), AT_EMPTY_PATH);
    if (linked != 0) {
        const int error = errno;
        file_.close();
        return error;
    }
    // A close can still report a late write error; the name is ours to take back.
    if (const int error = file_.close()) {
        ::unlink(path_.c_str());
        return error;
    }
    return 0;
}

int OutputFile::commit_named()
{
    if (const int error = file_.close())
        return error;
    if (::renameat2(AT_FDCWD, temp_path_.c_str(), AT_FDCWD, path_.c_str(), RENAME_NOREPLACE) == 0) {
        forget_on_interrupt();
        temp_path_.clear();
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // No exclusive rename on this file system: a hard link refuses a taken
    // name just as surely, and the temporary name is then removed.
    if (::link(temp_path_.c_str(), path_.c_str()) != 0)
        return errno;
    remove_temporary();
    return 0;
}

void OutputFile::remove_temporary()
{
    file_ = UniqueFd();
    if (!temp_path_.empty()) {
        ::unlink(temp_path_.c_str());
        forget_on_interrupt();
        temp_path_.clear();
    }
}

}  // namespace kelbrin
