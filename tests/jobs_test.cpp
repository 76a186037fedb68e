// -j N: files worked on side by side read as a run of one file at a time:
// the same lines in the same order, the same summary and exit status, the
// same files written. A library of every kind of damage on the real files
// of the fixtures, checked and repaired with -j 1 and with more jobs.
#include "tests/program.h"
#include "tests/texts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kelbrin {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// lib/<damage>/<fixture> for every fixture and every damage, a file that
// is not there by the time it is read (a dangling link), a text file, and
// two files of one name for -t (lib/x/a and lib/y/a are mirrored apart,
// but a and lib/a, given as operands, are not).
void make_library(const ScratchDir& dir)
{
    const fs::path fixtures = KELBRIN_FIXTURE_DIR;
    std::vector<fs::path> originals;
    for (const auto& entry : fs::recursive_directory_iterator(fixtures))
        if (entry.is_regular_file() && entry.path().extension() != ".sh")
            originals.push_back(entry.path());
    originals.push_back(fs::path(KELBRIN_SAMPLE_DIR) / "tone.mp3");
    for (const fs::path& original : originals) {
        const std::string bytes = read_file(original);
        const std::string name = original.filename().string();
        const std::map<std::string, std::string> damaged = {
            {"as-is", bytes}, {"cooked", cooked(bytes)}, {"careful", carefully_cooked(bytes)}, {"lost", crs_lost(bytes)}};
        for (const auto& [damage, content] : damaged) {
            fs::create_directories(dir / ("lib/" + damage));
            write_file(dir / ("lib/" + damage + "/" + name), content);
        }
    }
    write_file(dir / "lib/notes.txt", "one\r\ntwo\r\n");
    fs::create_symlink("nowhere", dir / "lib/dangling");
    write_file(dir / "a", cooked(std::string("a\x01\nb\x02\n")));
    write_file(dir / "lib/a", cooked(std::string("c\x01\nd\x02\n")));
}

std::map<std::string, std::string> files_below(const fs::path& top)
{
    std::map<std::string, std::string> files;
    if (!fs::exists(top))
        return files;
    for (const auto& entry : fs::recursive_directory_iterator(top))
        if (entry.is_regular_file() && !entry.is_symlink())
            files[fs::relative(entry.path(), top).string()] = read_file(entry.path());
    return files;
}

struct JobsCase {
    const char* name;
    std::vector<std::string> args;
};

class SideBySide : public testing::TestWithParam<JobsCase> {};

TEST_P(SideBySide, ReadsAsARunOfOneFileAtATime)
{
    ScratchDir dir;
    make_library(dir);
    struct Run {
        Outcome outcome;
        std::map<std::string, std::string> written;
    };
    std::map<std::string, Run> runs;
    for (const std::string jobs : {"1", "3", "0"}) {
        fs::remove_all(dir / "out");
        fs::create_directory(dir / "out");
        std::vector<std::string> args = {"-j", jobs};
        args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
        runs[jobs] = {run_kelbrin({.args = args, .cwd = dir.path()}), files_below(dir / "out")};
    }
    const Run& one = runs["1"];
    EXPECT_FALSE(one.outcome.out.empty());
    for (const std::string jobs : {"3", "0"}) {
        SCOPED_TRACE("-j " + jobs);
        const Run& many = runs[jobs];
        EXPECT_EQ(many.outcome.exit_status, one.outcome.exit_status);
        EXPECT_TRUE(many.outcome.out == one.outcome.out) << many.outcome.out.substr(0, 2000);
        EXPECT_EQ(many.outcome.err, one.outcome.err);
        EXPECT_TRUE(many.written == one.written);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Jobs, SideBySide,
    testing::Values(JobsCase{"check_tree", {"--check", "-r", "lib", "missing"}},
                    JobsCase{"check_files", {"--check", "lib/careful/tone.mp3", "lib/lost/small.png", "missing",
                                             "lib/cooked/small.zip", "lib/as-is/small.flac"}},
                    JobsCase{"batch_tree", {"-r", "-t", "out", "lib"}},
                    JobsCase{"batch_tree_guided", {"-g", "-r", "-t", "out", "lib"}},
                    JobsCase{"batch_tree_any_verdict", {"--any-verdict", "-r", "-t", "out", "lib"}},
                    JobsCase{"batch_files_one_name_twice", {"-t", "out", "a", "lib/a", "missing", "lib/cooked/tone.mp3"}}),
    [](const testing::TestParamInfo<JobsCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelbrin
