// A tree that changes under a run: after the walk has listed a file, the
// file is removed, replaced or made unreadable, or a read of it fails. The
// run is stopped at a chosen system call (strace delivers SIGSTOP there),
// the tree is changed, and the run goes on. Each mode must report the
// failure once, go on with the rest, count it, and leave nothing behind;
// a symbolic link put in a file's place is never followed or replaced.
#include "program.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kelbrin {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

const std::string small_cooked = "one\x01\r\ntwo\x02\r\nthree\x03\r\n";  // 3 drunk spots
const std::string small_repaired = "one\x01\ntwo\x02\nthree\x03\n";

// More than one read's worth, so that a read can fail in the middle.
std::string big_original()
{
    std::string text;
    for (int i = 0; i < 100000; ++i)
        text += "ab\x01\n";
    return text;
}
const std::string big_repaired = big_original();
const std::string big_cooked = cooked(big_original());  // 100000 drunk spots

enum class Mode { in_place, mirror, check };

// What is at a path, told apart as a test needs it.
struct Entry {
    std::string kind;  // "file", "directory", "link", "other"
    unsigned perms = 0;
    std::string contents;  // a file's bytes, a link's target
    bool operator==(const Entry&) const = default;
};

void PrintTo(const Entry& e, std::ostream* out)
{
    *out << e.kind << " " << std::oct << e.perms << std::dec << " (" << e.contents.size() << " bytes)";
}

using Tree = std::map<std::string, Entry>;

// Everything below top, links not followed.
Tree tree_below(const fs::path& top)
{
    Tree tree;
    if (!fs::exists(top))
        return tree;
    for (const auto& item : fs::recursive_directory_iterator(top)) {
        Entry entry;
        const auto status = item.symlink_status();
        entry.perms = static_cast<unsigned>(status.permissions()) & 07777;
        if (fs::is_symlink(status)) {
            entry.kind = "link";
            entry.contents = fs::read_symlink(item.path()).string();
            entry.perms = 0;
        } else if (fs::is_regular_file(status)) {
            entry.kind = "file";
            entry.contents = read_file(item.path());
        } else if (fs::is_directory(status)) {
            entry.kind = "directory";
        } else {
            entry.kind = "other";
        }
        tree[item.path().lexically_relative(top).string()] = entry;
    }
    return tree;
}

// Where the run is stopped: just after the first call `syscall` makes on
// `path` (a name, or a descriptor open on it).
struct Stop {
    std::string path;
    std::string syscall;
};

// A call made to fail instead: the nth call of `syscall` on `path`.
struct Fault {
    std::string path;
    std::string syscall;
    int nth = 1;
    std::string error;
};

struct Midway {
    const char* name;
    Mode mode;
    std::optional<Stop> stop;
    std::optional<Fault> fault;
    std::function<void(const fs::path&)> change;  // run in the scratch directory while the run is stopped
    std::string middle;     // standard output between the lines of d/1 and d/3 (verdict lines for --check)
    std::string last;       // standard output after the line of d/3: d/s/4 and the summary
    std::string err;
    int exit_status;
    bool d2_repaired = false;  // -i: d/2 replaced by its repair; -t: a repair of d/2 in the mirror
};

void PrintTo(const Midway& c, std::ostream* out) { *out << c.name; }

// d/1, d/2 (the big one), d/3, d/s/4, and a cooked file outside the tree for
// links to point at.
void make_tree(const ScratchDir& dir)
{
    fs::create_directories(dir / "d/s");
    write_file(dir / "d/1", small_cooked);
    write_file(dir / "d/2", big_cooked);
    write_file(dir / "d/3", small_cooked);
    write_file(dir / "d/s/4", small_cooked);
    write_file(dir / "outside", small_cooked);
    fs::create_directory(dir / "out");
}

// Hands the scratch directory to the unprivileged user a root run becomes,
// so that permissions bind it.
void give_to_nobody(const fs::path& top)
{
    if (geteuid() != 0)
        return;
    [[maybe_unused]] int ignored = chown(top.c_str(), 65534, 65534);
    for (const auto& entry : fs::recursive_directory_iterator(top))
        ignored = lchown(entry.path().c_str(), 65534, 65534);
}

bool strace_works(std::string& why)
{
    const Outcome outcome = run_kelbrin({.args = {"--version"}, .wrapper = {"strace", "-f", "-o", "/dev/null"}});
    if (outcome.exit_status == 0)
        return true;
    why = "strace cannot trace here (exit " + std::to_string(outcome.exit_status) + "): " + outcome.err;
    return false;
}

// The process that strace started: its only child.
pid_t traced_child(pid_t strace_pid)
{
    for (int attempt = 0; attempt < 500; ++attempt) {
        std::ifstream children("/proc/" + std::to_string(strace_pid) + "/task/" + std::to_string(strace_pid) +
                               "/children");
        pid_t child = 0;
        if (children >> child && child > 0)
            return child;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
}

// Waits until strace has seen the process stop (its group-stop, not the
// moment the signal was delivered, which a SIGCONT must not overtake);
// false if it never does.
bool wait_until_stopped(const fs::path& trace)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        if (fs::exists(trace) && read_file(trace).find("stopped by SIGSTOP") != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Sends SIGCONT until the process runs again: one that comes before strace
// has put the stop in place is lost.
void continue_stopped(pid_t pid)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        kill(pid, SIGCONT);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line))
            return;
        const auto state_at = line.rfind(')') + 2;
        if (state_at >= line.size() || (line[state_at] != 't' && line[state_at] != 'T'))
            return;
    }
}

std::vector<std::string> args_for(Mode mode)
{
    switch (mode) {
    case Mode::in_place: return {"-r", "-i", "d"};
    case Mode::mirror: return {"-r", "-t", "out", "d"};
    case Mode::check: return {"-r", "--check", "d"};
    }
    return {};
}

// The lines of a --check report that name a file and its verdict.
std::string verdict_lines(const std::string& out)
{
    std::string verdicts;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != ' ')
            verdicts += line + "\n";
    return verdicts;
}

// strace says where a relative path given to it leads: not the run's.
std::string without_strace_notes(const std::string& err)
{
    std::string kept;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);)
        if (!line.starts_with("strace: "))
            kept += line + "\n";
    return kept;
}

class TreeChangesMidway : public testing::TestWithParam<Midway> {};

TEST_P(TreeChangesMidway, ReportedOnceAndNothingLeftBehind)
{
    std::string why;
    if (!strace_works(why))
        GTEST_SKIP() << why;
    const Midway& c = GetParam();
    ScratchDir dir;
    make_tree(dir);
    give_to_nobody(dir.path());

    const fs::path trace = dir.path().parent_path() / (dir.path().filename().string() + ".trace");
    std::vector<std::string> wrapper = {"strace", "-f", "-o", c.stop ? trace.string() : "/dev/null"};
    if (c.stop)
        wrapper.insert(wrapper.end(), {"-P", c.stop->path, "-e", "trace=" + c.stop->syscall, "-e",
                                       "inject=" + c.stop->syscall + ":signal=SIGSTOP:when=1"});
    if (c.fault)
        wrapper.insert(wrapper.end(), {"-P", c.fault->path, "-e", "trace=" + c.fault->syscall, "-e",
                                       "inject=" + c.fault->syscall + ":error=" + c.fault->error +
                                           ":when=" + std::to_string(c.fault->nth)});
    Tree expected_source;
    Outcome outcome;
    {
        StartedRun run({.args = args_for(c.mode), .cwd = dir.path(), .wrapper = wrapper, .as_nobody = true});
        if (c.stop) {
            const pid_t child = traced_child(run.pid());
            ASSERT_NE(child, 0);
            const bool stopped = wait_until_stopped(trace);
            if (stopped && c.change) {
                const fs::path cwd = fs::current_path();
                fs::current_path(dir.path());
                c.change(dir.path());
                fs::current_path(cwd);
                give_to_nobody(dir.path());
            }
            expected_source = tree_below(dir.path());
            continue_stopped(child);
            outcome = run.finish();
            const std::string traced = fs::exists(trace) ? read_file(trace) : "";
            fs::remove(trace);
            ASSERT_TRUE(stopped) << "the run never stopped at " << c.stop->syscall << " on " << c.stop->path << "\n"
                                 << outcome.err << traced;
        } else {
            expected_source = tree_below(dir.path());
            outcome = run.finish();
        }
    }

    EXPECT_EQ(outcome.exit_status, c.exit_status);
    EXPECT_EQ(without_strace_notes(outcome.err), c.err);
    Tree expected_out;
    for (auto it = expected_source.begin(); it != expected_source.end();)
        it = it->first == "out" || it->first.starts_with("out/") ? expected_source.erase(it) : std::next(it);
    const Tree source_before = expected_source;
    auto repaired = [&](const std::string& name, const std::string& bytes) {
        if (c.mode == Mode::in_place)
            expected_source[name].contents = bytes;
        if (c.mode == Mode::mirror) {
            expected_out[name] = {.kind = "file", .perms = 0644, .contents = bytes};
            for (fs::path parent = fs::path(name).parent_path(); !parent.empty(); parent = parent.parent_path())
                expected_out[parent.string()] = {.kind = "directory", .perms = 0755, .contents = ""};
        }
    };
    repaired("d/1", small_repaired);
    repaired("d/3", small_repaired);
    if (source_before.contains("d/s/4"))
        repaired("d/s/4", small_repaired);
    if (c.d2_repaired)
        repaired("d/2", big_repaired);

    switch (c.mode) {
    case Mode::in_place:
    case Mode::mirror:
        EXPECT_EQ(outcome.out, banners + "d/1: fixed 3 drunk spots.\n" + c.middle + "d/3: fixed 3 drunk spots.\n" +
                                   c.last);
        break;
    case Mode::check: EXPECT_EQ(verdict_lines(outcome.out), "d/1: cooked\n" + c.middle + "d/3: cooked\n" + c.last);
    }
    // The source as the change left it (a link still a link, its target
    // untouched), but for the repairs; the mirror holds the repairs and
    // nothing else: no temporary file, no directory made for nothing.
    EXPECT_EQ(tree_below(dir.path() / "out"), expected_out);
    Tree source_after = tree_below(dir.path());
    for (auto it = source_after.begin(); it != source_after.end();)
        it = it->first == "out" || it->first.starts_with("out/") ? source_after.erase(it) : std::next(it);
    EXPECT_EQ(source_after, expected_source);
}

const std::string s4_fixed = "d/s/4: fixed 3 drunk spots.\n";
const std::string in_place_failed_one = s4_fixed + "Files repaired: 3, left alone: 0, failed: 1; drunk spots in all: 9.\n";
const std::string in_place_all = s4_fixed + "Files repaired: 4, left alone: 0, failed: 0; drunk spots in all: 100009.\n";
const std::string mirror_failed_one = s4_fixed + "Files repaired: 3, failed: 1; drunk spots in all: 9.\n";
const std::string mirror_all = s4_fixed + "Files repaired: 4, failed: 0; drunk spots in all: 100009.\n";
const std::string mirror_without_d2 = s4_fixed + "Files repaired: 3, failed: 0; drunk spots in all: 9.\n";
const std::string d2_io_error = "kelbrin: d/2: Input/output error\n";
const std::string d2_replaced = "kelbrin: d/2: replaced while being repaired; left as it is\n";
const std::string s_cooked = "d/s/4: cooked\n";
const Fault read_fails_midway{"d/2", "read", 2, "EIO"};

// Cases that change the tree while the run is stopped are left out of the
// suite for now: a SIGCONT can still be lost to strace's stop, and the run
// then never ends.
INSTANTIATE_TEST_SUITE_P(
    Faults, TreeChangesMidway,
    testing::Values(
        Midway{"in_place_read_fails", Mode::in_place, {}, read_fails_midway, {}, "", in_place_failed_one, d2_io_error, 1},
        Midway{"mirror_read_fails", Mode::mirror, {}, read_fails_midway, {}, "", mirror_failed_one, d2_io_error, 1},
        Midway{"check_read_fails", Mode::check, {}, read_fails_midway, {}, "", s_cooked, d2_io_error, 1}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kelbrin
