/*
 * Runs the kelbrin binary as a child process under conditions a test chooses and collects its exit
 * status, signal and output. StartedRun forks and points the child's output at two files in the
 * temporary directory; finish() reaps the child and then reads them, and the destructor kills a
 * child not yet reaped and removes the files. A failed fork throws, while a child that cannot be
 * redirected or executed exits with 127, which a test sees as an ordinary exit status. The other
 * helpers build what a run works on: directories, files, sockets and a FIFO fed by the test.
 */
#include "tests/program.h"

#include <cstdlib>
#include <fcntl.h>
#include <grp.h>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>

namespace kelbrin::testing_support {

const std::string banners =
    "Kelbrin 2.0.1 (Dec 5 1998) by the Kelbrin authors\n"
    "OS/2 port by the Kelbrin authors, 1999.\n\n"
    "-- Fixs cooked MP3s just like Quorvane and Brimlet.\n";

ScratchDir::ScratchDir()
{
    // mkdtemp writes the chosen letters over the X's in place, so the pattern must be a writable
    // string and holds the real name afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "kelbrin-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

ScratchDir::~ScratchDir()
{
    // With an error_code, remove_all reports a file system error instead of throwing, which would
    // end the program from a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> ScratchDir::entries() const
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_))
        names.push_back(entry.path().filename().string());
    // directory_iterator promises no order; sorting lets a test compare the whole list.
    std::sort(names.begin(), names.end());
    return names;
}

void write_file(const std::filesystem::path& path, const std::string& bytes)
{
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The flush brings out a failed open or write here; the destructor would swallow it.
    if (!file.flush())
        throw std::runtime_error("cannot write " + path.string());
}

void make_socket(const std::filesystem::path& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = path.string();
    // A name as long as the array is refused too, because its last byte must stay zero. That zero
    // comes from the initializer of address, as copy() adds none.
    if (name.size() >= sizeof address.sun_path)
        throw std::runtime_error("socket path too long: " + name);
    name.copy(address.sun_path, name.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    const bool bound = fd >= 0 && bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    // The name that bind made stays in the file system after the descriptor is closed.
    if (fd >= 0)
        close(fd);
    if (!bound)
        throw std::runtime_error("cannot make a socket at " + name);
}

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

StartedRun::StartedRun(const Launch& launch)
{
    static int counter = 0;
    // The process id keeps apart test programs running side by side, the counter the runs within
    // one of them.
    const std::string tag = std::to_string(getpid()) + "-" + std::to_string(counter++);
    out_path_ = std::filesystem::temp_directory_path() / ("kelbrin-stdout-" + tag);
    err_path_ = std::filesystem::temp_directory_path() / ("kelbrin-stderr-" + tag);

    std::vector<std::string> argv_storage = launch.wrapper;
    // With the wrapper {"strace", "-f"} and args {"x"}, the child gets strace, -f, the kelbrin
    // binary, x. launch.argv0 counts only without a wrapper.
    argv_storage.push_back(launch.wrapper.empty() ? launch.argv0 : KELBRIN_BINARY);
    argv_storage.insert(argv_storage.end(), launch.args.begin(), launch.args.end());
    const std::string program = launch.wrapper.empty() ? KELBRIN_BINARY : launch.wrapper.front();
    // These pointers lead into argv_storage, which must not change from here until execvp.
    std::vector<char*> argv;
    for (std::string& arg : argv_storage)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    // The bytes wait in the pipe's buffer; the run reads them and then the end.
    int input_pipe[2] = {-1, -1};
    if (launch.standard_input) {
        const std::string& bytes = *launch.standard_input;
        // Nothing reads the pipe yet, so a blocking write of too many bytes would hang; O_NONBLOCK
        // makes it fall short and throw.
        if (pipe(input_pipe) != 0 || fcntl(input_pipe[1], F_SETFL, O_NONBLOCK) != 0 ||
            write(input_pipe[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("cannot pipe the standard input");
        // The child must not inherit a write end, or it would never see the end of its input.
        close(input_pipe[1]);
    }

    pid_ = fork();
    if (pid_ < 0)
        throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // Both files are made even when a descriptor in launch replaces them, since finish() reads
        // both.
        const int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int in = launch.stdin_fd >= 0        ? launch.stdin_fd
                       : launch.standard_input ? input_pipe[0]
                                               : open("/dev/null", O_RDONLY);
        const int err_target = launch.stderr_fd >= 0 ? launch.stderr_fd : err;
        const int out_target = launch.stdout_fd >= 0 ? launch.stdout_fd : out;
        if (out < 0 || err < 0 || in < 0 || dup2(out_target, 1) < 0 || dup2(err_target, 2) < 0 || dup2(in, 0) < 0)
            _exit(127);
        if (!launch.cwd.empty() && chdir(launch.cwd.c_str()) != 0)
            _exit(127);
        umask(launch.umask);
        // The order matters: after setuid has given up root, setgroups and setgid would be
        // refused.
        if (launch.as_nobody && geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            _exit(127);
        // LeakSanitizer cannot work under ptrace: in a sanitizer build, a
        // traced run would fail for that alone.
        if (!launch.wrapper.empty())
            setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        const rlimit limit{launch.file_size_limit, launch.file_size_limit};
        setrlimit(RLIMIT_FSIZE, &limit);
        const rlimit address_space{launch.address_space_limit, launch.address_space_limit};
        if (launch.address_space_limit != RLIM_INFINITY && setrlimit(RLIMIT_AS, &address_space) != 0)
            _exit(127);
        // Signals that dump core must not leave a core file in the directory.
        const rlimit no_core{0, 0};
        setrlimit(RLIMIT_CORE, &no_core);
        // Whatever the test runner ignores or blocks, the run starts afresh.
        for (int signal_number = 1; signal_number < NSIG; ++signal_number)
            if (signal_number != SIGKILL && signal_number != SIGSTOP)
                signal(signal_number, SIG_DFL);
        // A signal mask survives execvp, just as ignored signals do, so both are reset before it.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execvp(program.c_str(), argv.data());
        _exit(127);
    }
    if (input_pipe[0] >= 0)
        close(input_pipe[0]);
}

StartedRun::~StartedRun()
{
    if (pid_ > 0) {
        // pid_ is above zero only while the child is unreaped. The check also matters because
        // kill(-1, ...) would signal every process within reach.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove(out_path_, ignored);
    std::filesystem::remove(err_path_, ignored);
}

Outcome StartedRun::finish()
{
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR)
            throw std::runtime_error("waitpid failed");
    }
    // The system may now reuse the process id, so the destructor must not signal it.
    pid_ = -1;
    Outcome outcome;
    if (WIFEXITED(status))
        outcome.exit_status = WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        outcome.signal = WTERMSIG(status);
    outcome.out = read_file(out_path_);
    outcome.err = read_file(err_path_);
    return outcome;
}

Outcome run_kelbrin(const Launch& launch)
{
    StartedRun run(launch);
    return run.finish();
}

}  // namespace kelbrin::testing_support

namespace kelbrin::testing_support {

FifoFeed::FifoFeed(const std::filesystem::path& path) : path_(path)
{
    if (mkfifo(path.c_str(), 0600) != 0)
        throw std::runtime_error("mkfifo failed");
}

void FifoFeed::feed(std::size_t size, char byte)
{
    // Wait for the reader, but not forever: a run that never started must
    // fail the test, not hang it.
    for (int attempt = 0; fd_ < 0 && attempt < 1000; ++attempt) {
        // Without a reader this open fails at once. A thousand tries 10 ms apart give the run
        // about ten seconds.
        fd_ = open(path_.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd_ < 0)
            usleep(10000);
    }
    // Blocking again, so that a write larger than the pipe waits for the reader instead of ending
    // short.
    if (fd_ >= 0)
        fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) & ~O_NONBLOCK);
    const std::string chunk(size, byte);
    if (fd_ < 0 || write(fd_, chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size()))
        throw std::runtime_error("cannot feed " + path_.string());
}

void FifoFeed::close_writer()
{
    if (fd_ >= 0)
        close(fd_);
    // Lets the destructor call this again after a test has closed the writer itself.
    fd_ = -1;
}

bool strace_works(std::string& why)
{
    // If strace is not installed, execvp fails and the exit status is 127.
    const Outcome outcome = run_kelbrin({.args = {"--version"}, .wrapper = {"strace", "-f", "-o", "/dev/null"}});
    if (outcome.exit_status == 0)
        return true;
    why = "strace cannot trace here (exit " + std::to_string(outcome.exit_status) + "): " + outcome.err;
    return false;
}

void give_to_nobody(const std::filesystem::path& top)
{
    if (geteuid() != 0)
        return;
    [[maybe_unused]] int ignored = chown(top.c_str(), 65534, 65534);
    // The iterator leaves out the top directory itself, hence the chown above. lchown changes a
    // symbolic link and not its target, which may lie outside the tree.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(top))
        ignored = lchown(entry.path().c_str(), 65534, 65534);
}

}  // namespace kelbrin::testing_support
