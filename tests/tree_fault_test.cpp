// A tree that fails under a run: after the walk has listed a file, a read
// of it fails midway (strace makes it fail). Each mode must report the
// failure once, go on with the rest, count it, and leave nothing behind:
// no temporary file, no directory made in a mirror for nothing, the
// original as it was.
#include "tests/program.h"
#include "tests/texts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <sys/stat.h>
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
    Fault fault;
    std::string last;  // standard output after the line of d/3: d/s/4 and the summary
    std::string err;
    int exit_status;
};

void PrintTo(const Midway& c, std::ostream* out) { *out << c.name; }

// d/1, d/2 (the big one), d/3, d/s/4, and an empty mirror.
void make_tree(const ScratchDir& dir)
{
    fs::create_directories(dir / "d/s");
    write_file(dir / "d/1", small_cooked);
    write_file(dir / "d/2", big_cooked);
    write_file(dir / "d/3", small_cooked);
    write_file(dir / "d/s/4", small_cooked);
    fs::create_directory(dir / "out");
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

class TreeFailsMidway : public testing::TestWithParam<Midway> {};

TEST_P(TreeFailsMidway, ReportedOnceAndNothingLeftBehind)
{
    std::string why;
    if (!strace_works(why))
        GTEST_SKIP() << why;
    const Midway& c = GetParam();
    ScratchDir dir;
    make_tree(dir);
    give_to_nobody(dir.path());

    const std::vector<std::string> wrapper = {"strace", "-f", "-o", "/dev/null", "-P", c.fault.path,
                                              "-e", "trace=" + c.fault.syscall, "-e",
                                              "inject=" + c.fault.syscall + ":error=" + c.fault.error +
                                                  ":when=" + std::to_string(c.fault.nth)};
    Tree expected_source = tree_below(dir.path());
    const Outcome outcome =
        run_kelbrin({.args = args_for(c.mode), .cwd = dir.path(), .wrapper = wrapper, .as_nobody = true});

    EXPECT_EQ(outcome.exit_status, c.exit_status);
    EXPECT_EQ(without_strace_notes(outcome.err), c.err);
    Tree expected_out;
    for (auto it = expected_source.begin(); it != expected_source.end();)
        it = it->first == "out" || it->first.starts_with("out/") ? expected_source.erase(it) : std::next(it);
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
    repaired("d/s/4", small_repaired);

    switch (c.mode) {
    case Mode::in_place:
    case Mode::mirror:
        EXPECT_EQ(outcome.out, banners + "d/1: fixed 3 drunk spots.\n" + "d/3: fixed 3 drunk spots.\n" + c.last);
        break;
    case Mode::check:
        EXPECT_EQ(verdict_lines(outcome.out),
                  "d/1: cooked\nd/3: cooked\n" + c.last + "Files checked: 3 (cooked: 3), failed: 1.\n");
    }
    // The source as it was, but for the repairs; the mirror holds the
    // repairs and nothing else: no temporary file, no directory made for
    // nothing.
    EXPECT_EQ(tree_below(dir.path() / "out"), expected_out);
    Tree source_after = tree_below(dir.path());
    for (auto it = source_after.begin(); it != source_after.end();)
        it = it->first == "out" || it->first.starts_with("out/") ? source_after.erase(it) : std::next(it);
    EXPECT_EQ(source_after, expected_source);
}

const std::string s4_fixed = "d/s/4: fixed 3 drunk spots.\n";
const std::string in_place_failed_one = s4_fixed + "Files repaired: 3, left alone: 0, failed: 1; drunk spots in all: 9.\n";
const std::string mirror_failed_one = s4_fixed + "Files repaired: 3, failed: 1; drunk spots in all: 9.\n";
const std::string d2_io_error = "kelbrin: d/2: Input/output error\n";
const std::string s_cooked = "d/s/4: cooked\n";
const Fault read_fails_midway{"d/2", "read", 2, "EIO"};

INSTANTIATE_TEST_SUITE_P(
    Faults, TreeFailsMidway,
    testing::Values(
        Midway{"in_place_read_fails", Mode::in_place, read_fails_midway, in_place_failed_one, d2_io_error, 1},
        Midway{"mirror_read_fails", Mode::mirror, read_fails_midway, mirror_failed_one, d2_io_error, 1},
        Midway{"check_read_fails", Mode::check, read_fails_midway, s_cooked, d2_io_error, 1}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kelbrin
