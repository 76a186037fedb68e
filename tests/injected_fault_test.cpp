// System calls made to fail on the real binary with strace's fault
// injection: each failure must be reported with the file and the reason,
// end with status 1, and leave the input, any old output and the
// directory as they were.
#include "tests/program.h"
#include "tests/texts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <unistd.h>
#include <sstream>

namespace kelbrin {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// Which call to fail: the nth call of `syscall` that concerns `target`:
// "in" or "out" for calls on the input's or the output's descriptor, or a
// piece of text in the call's arguments.
struct CallToFail {
    std::string syscall;
    std::string target;
    int nth = 1;
    std::string error;
};

struct InjectedFault {
    const char* name;
    std::vector<CallToFail> failures;  // the last is the one the case is about
    bool force;
    bool old_output;
    int exit_status;
    std::string err;
};

void PrintTo(const InjectedFault& c, std::ostream* out) { *out << c.name; }

const std::string traced = "openat,read,write,writev,close,linkat,renameat2,renameat,fdatasync,fsync";

// Every step is taken in the output's open directory: the calls name the
// output "out" there. An anonymous file is linked from /proc; a named
// temporary file by its hidden name.
const std::string output_name = "\"out\"";
const std::string anonymous_file = "/proc/self/fd/";
const std::string temporary_name = ".kelbrin-";

#ifdef KELBRIN_LINUX_EXTRAS
constexpr bool linux_extras = true;
#else
constexpr bool linux_extras = false;
#endif

// Whether the case is about a call that only the build with the Linux
// extras makes.
bool needs_linux_extras(const InjectedFault& c)
{
    for (const CallToFail& call : c.failures)
        if (call.target == "O_TMPFILE" || call.target == anonymous_file || call.syscall == "renameat2" ||
            call.syscall == "fdatasync")
            return true;
    return false;
}

// Whether it is about a call that only the build without them makes.
bool needs_plain_posix(const InjectedFault& c)
{
    for (const CallToFail& call : c.failures)
        if (call.target == temporary_name || call.syscall == "fsync")
            return true;
    return false;
}

std::vector<std::string> inject_options(const std::vector<std::pair<std::string, std::string>>& injections)
{
    std::vector<std::string> options;
    for (const auto& [syscall_and_when, error] : injections) {
        options.push_back("-e");
        options.push_back("inject=" + syscall_and_when + ":error=" + error);
    }
    return options;
}

// From a trace of the same run, the place of the call among all calls of its
// kind, which is what strace's when= counts.
int ordinal_of(const std::string& trace, const CallToFail& call, const fs::path& in)
{
    std::map<int, std::string> roles;  // descriptor -> "in" / "out"
    std::map<std::string, int> calls;  // syscall -> calls so far
    int matches = 0;
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);) {
        // "PID name(args) = result ..."
        const auto name_at = line.find_first_not_of("0123456789 ");
        const auto open_paren = line.find('(', name_at);
        const auto equals = line.rfind(" = ");
        const auto close_paren = equals == std::string::npos ? equals : line.rfind(')', equals);
        if (name_at == std::string::npos || open_paren == std::string::npos || close_paren == std::string::npos ||
            close_paren < open_paren)
            continue;
        const std::string name = line.substr(name_at, open_paren - name_at);
        const std::string args = line.substr(open_paren + 1, close_paren - open_paren - 1);
        const int result = std::atoi(line.c_str() + equals + 3);
        const int ordinal = ++calls[name];
        if (name == "openat" && result >= 0) {
            if (args.find('"' + in.string() + '"') != std::string::npos)
                roles[result] = "in";
            else if (args.find("O_TMPFILE") != std::string::npos || args.find(".kelbrin-") != std::string::npos)
                roles[result] = "out";
        }
        if (name != call.syscall)
            continue;
        bool concerned = args.find(call.target) != std::string::npos;
        if (call.target == "in" || call.target == "out") {
            const int fd = std::atoi(args.c_str());
            concerned = roles.contains(fd) && roles[fd] == call.target;
        }
        if (concerned && ++matches == call.nth)
            return ordinal;
    }
    ADD_FAILURE() << "no call " << call.syscall << " on " << call.target << " #" << call.nth << " in:\n" << trace;
    return 0;
}

class InjectedFaults : public testing::TestWithParam<InjectedFault> {};

TEST_P(InjectedFaults, ReportedAndNothingLeftBehind)
{
    std::string why;
    if (!strace_works(why))
        GTEST_SKIP() << why;
    const InjectedFault& c = GetParam();
    if (!linux_extras && needs_linux_extras(c))
        GTEST_SKIP() << "built without the Linux extras, which this case is about";
    if (linux_extras && needs_plain_posix(c))
        GTEST_SKIP() << "built with the Linux extras, which do without the call this case is about";
    ScratchDir dir;
    std::string input;
    for (int i = 0; input.size() < 700000; ++i)
        input += "line " + std::to_string(i) + "\r\n";  // three reads' worth
    write_file(dir / "in", input);
    if (c.old_output)
        write_file(dir / "out", "old contents");
    const auto before = dir.entries();
    std::vector<std::string> args = {"-q"};
    if (c.force)
        args.push_back("-f");
    args.insert(args.end(), {(dir / "in").string(), (dir / "out").string()});

    // Each call is found in a trace of the run with the earlier failures in place.
    std::vector<std::pair<std::string, std::string>> injections;
    for (const CallToFail& call : c.failures) {
        const fs::path log = dir.path().parent_path() / (dir.path().filename().string() + ".trace");
        std::vector<std::string> wrapper = {"strace", "-f", "-o", log.string(), "-e", "trace=" + traced};
        const auto options = inject_options(injections);
        wrapper.insert(wrapper.end(), options.begin(), options.end());
        run_kelbrin({.args = args, .wrapper = wrapper});
        const std::string trace = read_file(log);
        fs::remove(log);
        if (c.old_output)
            write_file(dir / "out", "old contents");
        else
            fs::remove(dir / "out");
        for (const auto& entry : fs::directory_iterator(dir.path()))
            if (entry.path().filename() != "in" && entry.path().filename() != "out")
                fs::remove(entry.path());
        CallToFail located = call;
        if (const auto at = located.target.find("DIR"); at != std::string::npos)
            located.target.replace(at, 3, dir.path().string());
        injections.emplace_back(call.syscall + ":when=" + std::to_string(ordinal_of(trace, located, dir / "in")),
                                call.error);
    }

    std::vector<std::string> wrapper = {"strace", "-f", "-o", "/dev/null"};
    const auto options = inject_options(injections);
    wrapper.insert(wrapper.end(), options.begin(), options.end());
    const Outcome outcome = run_kelbrin({.args = args, .wrapper = wrapper});

    std::string expected_err = c.err;
    const std::string dir_text = dir.path().string();
    for (std::size_t at; (at = expected_err.find("DIR")) != std::string::npos;)
        expected_err.replace(at, 3, dir_text);
    EXPECT_EQ(outcome.exit_status, c.exit_status);
    EXPECT_EQ(outcome.err, expected_err);
    EXPECT_TRUE(read_file(dir / "in") == input) << "the input changed";
    if (c.exit_status == 0) {
        std::string repaired = input;
        for (std::size_t at; (at = repaired.find("\r\n")) != std::string::npos;)
            repaired.erase(at, 1);
        EXPECT_TRUE(read_file(dir / "out") == repaired);
        std::vector<std::string> expected_entries = {"in", "out"};
        EXPECT_EQ(dir.entries(), expected_entries);
    } else {
        EXPECT_EQ(dir.entries(), before) << "something was left behind or removed";
        if (c.old_output) {
            EXPECT_EQ(read_file(dir / "out"), "old contents");
        }
    }
}

const std::string in_error = "kelbrin: DIR/in: Input/output error\n";
const std::string out_io_error = "kelbrin: DIR/out: Input/output error\n";
const std::string out_full = "kelbrin: DIR/out: No space left on device\n";
const CallToFail no_anonymous_files{"openat", "O_TMPFILE", 1, "EOPNOTSUPP"};

INSTANTIATE_TEST_SUITE_P(
    Faults, InjectedFaults,
    testing::Values(
        InjectedFault{"first_read_fails", {{"read", "in", 1, "EIO"}}, false, false, 1, in_error},
        InjectedFault{"later_read_fails", {{"read", "in", 2, "EIO"}}, false, false, 1, in_error},
        InjectedFault{"write_finds_the_disk_full", {{"write", "out", 1, "ENOSPC"}}, false, false, 1, out_full},
        // Writes after the first carry the held tail in front: a gathered write.
        InjectedFault{"later_write_fails", {{"writev", "out", 1, "EIO"}}, false, false, 1, out_io_error},
        InjectedFault{"final_close_fails", {{"close", "out", 1, "EIO"}}, false, false, 1, out_io_error},
        InjectedFault{"link_finds_the_name_taken", {{"linkat", anonymous_file, 1, "EEXIST"}}, false, false, 1, no_overwrite_message},
        InjectedFault{"no_anonymous_files_still_repairs", {no_anonymous_files}, false, false, 0, ""},
        InjectedFault{"no_anonymous_files_then_disk_full", {no_anonymous_files, {"writev", "out", 1, "ENOSPC"}}, false,
                      false, 1, out_full},
        InjectedFault{"no_anonymous_files_then_close_fails", {no_anonymous_files, {"close", "out", 1, "EIO"}}, false,
                      false, 1, out_io_error},
        InjectedFault{"no_anonymous_files_then_name_taken", {no_anonymous_files, {"renameat2", output_name, 1, "EEXIST"}},
                      false, false, 1, no_overwrite_message},
        InjectedFault{"force_write_fails", {{"write", "out", 1, "ENOSPC"}}, true, true, 1, out_full},
        InjectedFault{"force_read_fails", {{"read", "in", 2, "EIO"}}, true, true, 1, in_error},
        InjectedFault{"force_sync_fails", {{"fdatasync", "", 1, "EIO"}}, true, true, 1, out_io_error},
        InjectedFault{"force_close_fails", {{"close", "out", 1, "EIO"}}, true, true, 1, out_io_error},
        InjectedFault{"force_rename_fails", {{"renameat", output_name, 1, "EIO"}}, true, true, 1, out_io_error},
        InjectedFault{"force_without_anonymous_files_rename_fails",
                      {no_anonymous_files, {"renameat", output_name, 1, "EIO"}}, true, true, 1, out_io_error}),
    [](const auto& info) { return info.param.name; });

// What the build without the Linux extras does instead: a named temporary
// file, a link of it for the commit, fsync before a replacing rename.
INSTANTIATE_TEST_SUITE_P(
    PlainPosix, InjectedFaults,
    testing::Values(
        InjectedFault{"plain_link_finds_the_name_taken", {{"linkat", temporary_name, 1, "EEXIST"}}, false, false, 1,
                      no_overwrite_message},
        InjectedFault{"plain_link_fails", {{"linkat", temporary_name, 1, "EIO"}}, false, false, 1, out_io_error},
        InjectedFault{"plain_force_sync_fails", {{"fsync", "", 1, "EIO"}}, true, true, 1, out_io_error}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kelbrin

namespace kelbrin {
namespace {

// The process that strace started: its only child.
pid_t traced_child(pid_t strace_pid)
{
    for (int attempt = 0; attempt < 200; ++attempt) {
        std::ifstream children("/proc/" + std::to_string(strace_pid) + "/task/" + std::to_string(strace_pid) +
                               "/children");
        pid_t child = 0;
        if (children >> child && child > 0)
            return child;
        usleep(10000);
    }
    return 0;
}

class InterruptedWithoutAnonymousFiles : public testing::TestWithParam<int> {};

// A wrapper that makes the run do without O_TMPFILE, as on NFS or FUSE:
// strace fails that open. Built without the Linux extras, the named file is
// all there is and no wrapper is needed. False, with the reason, where
// strace cannot trace.
bool without_anonymous_files(std::vector<std::string>& wrapper, std::string& why)
{
    wrapper.clear();
    if (!linux_extras)
        return true;
    if (!strace_works(why))
        return false;
    // Where the O_TMPFILE open comes, from a trace of a run on a plain file.
    ScratchDir rehearsal;
    write_file(rehearsal / "in", "x");
    const fs::path log = rehearsal / "trace";
    run_kelbrin({.args = {"in", "out"}, .cwd = rehearsal.path(),
                 .wrapper = {"strace", "-f", "-o", log.string(), "-e", "trace=openat"}});
    const int when = ordinal_of(read_file(log), {"openat", "O_TMPFILE", 1, ""}, "in");
    wrapper = {"strace", "-f", "-o", "/dev/null", "-e", "trace=openat",
               "-e", "inject=openat:error=EOPNOTSUPP:when=" + std::to_string(when)};
    return true;
}

TEST_P(InterruptedWithoutAnonymousFiles, TheNamedTemporaryFileIsRemoved)
{
    std::vector<std::string> wrapper;
    std::string why;
    if (!without_anonymous_files(wrapper, why))
        GTEST_SKIP() << why;
    ScratchDir dir;
    FifoFeed input(dir / "in");
    StartedRun run({.args = {"in", "out"}, .cwd = dir.path(), .wrapper = wrapper});
    input.feed(more_than_a_pipe);
    std::vector<std::string> during = dir.entries();
    ASSERT_EQ(during.size(), 2u) << "no temporary file while repairing";
    EXPECT_TRUE(during[0].starts_with(".out.kelbrin-")) << during[0];
    const pid_t kelbrin = wrapper.empty() ? run.pid() : traced_child(run.pid());
    ASSERT_GT(kelbrin, 0);
    ASSERT_EQ(kill(kelbrin, GetParam()), 0);
    const Outcome outcome = run.finish();
    if (wrapper.empty())
        EXPECT_EQ(outcome.signal, GetParam()) << "ended by the signal it was sent";
    else
        EXPECT_NE(outcome.exit_status, 0);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"in"});
}

// Every signal whose default action ends the process, as another process or
// the terminal sends it.
INSTANTIATE_TEST_SUITE_P(Faults, InterruptedWithoutAnonymousFiles,
                         testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXCPU, SIGALRM, SIGVTALRM,
                                         SIGPROF, SIGUSR1, SIGUSR2, SIGABRT, SIGPOLL, SIGPWR, SIGRTMIN, SIGRTMAX),
                         [](const auto& info) {
                             if (info.param == SIGRTMIN)
                                 return std::string("RTMIN");
                             if (info.param == SIGRTMAX)
                                 return std::string("RTMAX");
                             return std::string(sigabbrev_np(info.param));
                         });

}  // namespace
}  // namespace kelbrin

namespace kelbrin {
namespace {

using namespace testing_support;

struct LongName {
    const char* name;
    bool force;                    // and an old output there to replace
    bool without_anonymous_files;  // the named temporary file
};

void PrintTo(const LongName& c, std::ostream* out) { *out << c.name; }

class LongOutputNames : public testing::TestWithParam<LongName> {};

// A temporary name made of the output's name and a suffix must still fit
// the limit of a name: up to 255 bytes of output name work every way.
TEST_P(LongOutputNames, UpToTheLimitOfANameWork)
{
    const LongName& c = GetParam();
    std::vector<std::string> wrapper;
    std::string why;
    if (c.without_anonymous_files && !without_anonymous_files(wrapper, why))
        GTEST_SKIP() << why;
    for (const std::size_t length : {237u, 238u, 246u, 254u, 255u}) {
        SCOPED_TRACE(length);
        ScratchDir dir;
        write_file(dir / "in", "a\r\nb");
        const std::string name(length, 'n');
        if (c.force)
            write_file(dir / name, "old contents");
        std::vector<std::string> args = {"-q", "in", name};
        if (c.force)
            args.insert(args.begin(), "-f");
        const Outcome outcome = run_kelbrin({.args = args, .cwd = dir.path(), .wrapper = wrapper});
        EXPECT_EQ(outcome.err, "");
        EXPECT_EQ(outcome.exit_status, 0);
        EXPECT_EQ(read_file(dir / name), "a\nb");
        EXPECT_EQ(dir.entries(), (std::vector<std::string>{"in", name}));
    }
}

INSTANTIATE_TEST_SUITE_P(Names, LongOutputNames,
                         testing::Values(LongName{"new_output_named_temporary", false, true},
                                         LongName{"forced", true, false},
                                         LongName{"forced_named_temporary", true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelbrin

namespace kelbrin {
namespace {

using namespace testing_support;

struct AppendOnlyCase {
    const char* name;
    bool force;                    // an old output there, replaced with -f
    bool without_anonymous_files;  // the named temporary file
    int exit_status;
    std::string err;
};

void PrintTo(const AppendOnlyCase& c, std::ostream* out) { *out << c.name; }

class AppendOnlyDirectory : public testing::TestWithParam<AppendOnlyCase> {};

// Names can be added to such a directory but never removed or renamed: a
// temporary name made there would stay. Where one would be needed the run
// is refused before anything is written; an anonymous file still gets its
// name.
TEST_P(AppendOnlyDirectory, NothingIsLeftThatCannotBeRemoved)
{
    const AppendOnlyCase& c = GetParam();
    std::vector<std::string> wrapper;
    std::string why;
    if (c.without_anonymous_files && !without_anonymous_files(wrapper, why))
        GTEST_SKIP() << why;
    if (!c.without_anonymous_files && !linux_extras)
        GTEST_SKIP() << "built without the Linux extras: no anonymous temporary file";
    ScratchDir dir;
    write_file(dir / "in", "a\r\nb");
    const fs::path locked = dir / "locked";
    fs::create_directory(locked);
    if (c.force)
        write_file(locked / "out", "old contents");
    const std::string chattr = "chattr +a '" + locked.string() + "' 2>/dev/null";
    if (std::system(chattr.c_str()) != 0)
        GTEST_SKIP() << "cannot make " << locked << " append-only (needs root, chattr and a file system with it)";
    struct Unlock {
        std::string command;
        ~Unlock() { [[maybe_unused]] const int ignored = std::system(command.c_str()); }
    } unlock{"chattr -a '" + locked.string() + "'"};

    std::vector<std::string> args = {"-q", "in", "locked/out"};
    if (c.force)
        args.insert(args.begin(), "-f");
    const Outcome outcome = run_kelbrin({.args = args, .cwd = dir.path(), .wrapper = wrapper});
    EXPECT_EQ(outcome.exit_status, c.exit_status);
    EXPECT_EQ(outcome.err, c.err);
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(locked))
        entries.push_back(entry.path().filename().string());
    if (c.force || c.exit_status == 0) {
        EXPECT_EQ(entries, std::vector<std::string>{"out"});
        EXPECT_EQ(read_file(locked / "out"), c.force ? "old contents" : "a\nb");
    } else {
        EXPECT_EQ(entries, std::vector<std::string>{});
    }
}

const std::string not_permitted = "kelbrin: locked/out: Operation not permitted\n";

INSTANTIATE_TEST_SUITE_P(Directories, AppendOnlyDirectory,
                         testing::Values(AppendOnlyCase{"new_output", false, false, 0, ""},
                                         // (the directory refuses the new file: it is named)
                                         AppendOnlyCase{"new_output_named_temporary", false, true, 1,
                                                        "kelbrin: locked: Operation not permitted\n"},
                                         AppendOnlyCase{"forced", true, false, 1, not_permitted},
                                         AppendOnlyCase{"forced_named_temporary", true, true, 1, not_permitted}),
                         [](const auto& info) { return std::string(info.param.name); });

// -f puts the directory's new entry on the disk after the rename, so that a
// crash cannot bring the old file back once the run has said it is done.
TEST(ReplacingCommit, SyncsTheDirectoryAfterTheRename)
{
    std::string why;
    if (!strace_works(why))
        GTEST_SKIP() << why;
    ScratchDir dir;
    write_file(dir / "in", "a\r\n");
    write_file(dir / "out", "old");
    const fs::path log = dir / "trace";
    const Outcome outcome =
        run_kelbrin({.args = {"-q", "-f", "in", "out"}, .cwd = dir.path(),
                     .wrapper = {"strace", "-f", "-o", log.string(), "-e", "trace=rename,renameat,renameat2,fsync,openat"}});
    ASSERT_EQ(outcome.exit_status, 0) << outcome.err;
    EXPECT_EQ(read_file(dir / "out"), "a\n");
    const std::string trace = read_file(log);
    // The directory is the one opened before the output was made, and
    // renamed in: "renameat(7, ...)" then "fsync(7)".
    const auto renamed = trace.find("renameat(");
    ASSERT_NE(renamed, std::string::npos) << trace;
    const std::string directory = trace.substr(renamed + 9, trace.find(',', renamed) - renamed - 9);
    EXPECT_NE(trace.find("fsync(" + directory + ")", renamed), std::string::npos) << trace;
}

}  // namespace
}  // namespace kelbrin
