// The platform layer on real files, the same on every system: the output
// that appears only when committed, the input and what is known of it, and
// the filter run from one to the other.
#include "platform/files.h"
#include "platform/output_file.h"
#include "platform/system_error.h"
#include "repair/repair.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <sys/stat.h>
#endif

namespace kelbrin {
namespace {

namespace fs = std::filesystem;

// Gives each test its own scratch directory on the real file system, since googletest builds a
// fresh fixture object per test. The helpers take or return full paths as strings, while entries()
// gives bare names, so a test can compare the whole directory content and catch leftover files as
// well as wrong ones.
class PlatformFiles : public testing::Test {
protected:
    void SetUp() override
    {
        std::random_device entropy;
        // The random number keeps test processes running at the same time out of each other's
        // directories.
        dir_ = fs::temp_directory_path() / ("kelbrin-platform-" + std::to_string(entropy()));
        fs::create_directories(dir_);
    }
    void TearDown() override
    {
        std::error_code ignored;
        // The error_code overload reports a failed removal through its argument instead of
        // throwing, so cleanup alone does not fail a test.
        fs::remove_all(dir_, ignored);
    }

    std::string path(const std::string& name) const { return (dir_ / name).string(); }
    std::vector<std::string> entries() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_))
            names.push_back(entry.path().filename().string());
        // Directory iteration has no specified order, so the names are sorted; expected lists must
        // be written in sorted order too.
        std::sort(names.begin(), names.end());
        return names;
    }
    static void write(const std::string& path, const std::string& bytes)
    {
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before the caller opens it again. Binary mode stops Windows from turning "\n"
        // into "\r\n", which would change the very bytes under test.
        std::ofstream(path, std::ios::binary) << bytes;
    }
    static std::string read(const std::string& path)
    {
        std::ifstream file(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

    fs::path dir_;
};

// Uses EXPECT because the ASSERT macros need a function returning void; after a failure the test
// is marked failed but still gets the Directory back.
Directory opened(const std::string& path)
{
    Directory directory;
    EXPECT_EQ(open_directory(path, directory), 0);
    return directory;
}

// Repairs `in` into a new OutputFile at `out`; the commit's outcome.
int repair_into(const std::string& in, const std::string& out, bool replacing, std::uint64_t& drunk_spots)
{
    OpenFile input;
    EXPECT_EQ(open_for_reading(in, input), 0);
    const Directory directory = opened(fs::path(out).parent_path().string());
    OutputFile output(directory, fs::path(out).filename().string());
    EXPECT_EQ(output.open(), 0);
    // A chunk of 7 bytes makes even short inputs take several reads: the 9 bytes of
    // "a\r\nb\r\r\nc\r" do not fit in one.
    const RepairResult result = repair_stream(input, output.sink(), {.chunk_size = 7});
    EXPECT_EQ(result.failure, RepairFailure::none);
    // Set before the commit, so the caller gets the count even when the commit is refused.
    drunk_spots = result.drunk_spots;
    return replacing ? output.commit_replacing() : output.commit();
}

TEST_F(PlatformFiles, TheOutputAppearsWhenCommittedAndNotBefore)
{
    // Two CRs stand directly before an LF and are dropped, giving the count of 2. The first CR of
    // "\r\r\n" and the one ending the input have no LF after them and stay.
    write(path("in"), "a\r\nb\r\r\nc\r");
    std::uint64_t drunk_spots = 0;
    EXPECT_EQ(repair_into(path("in"), path("out"), false, drunk_spots), 0);
    EXPECT_EQ(drunk_spots, 2u);
    EXPECT_EQ(read(path("out")), "a\nb\r\nc\r");
    EXPECT_EQ(entries(), (std::vector<std::string>{"in", "out"}));
}

TEST_F(PlatformFiles, UncommittedOutputLeavesNothing)
{
    {
        const Directory directory = opened(dir_.string());
        OutputFile output(directory, "out");
        ASSERT_EQ(output.open(), 0);
        const unsigned char bytes[] = {'x', 'y'};
        EXPECT_EQ(output.sink().write_all(bytes, 2), 0);
    }
    // Checked after the inner scope has destroyed the OutputFile without a commit; an empty list
    // also rules out a leftover under another name.
    EXPECT_EQ(entries(), std::vector<std::string>{});
}

TEST_F(PlatformFiles, CommitNeverReplacesAndCommitReplacingDoes)
{
    write(path("in"), "new\r\n");
    write(path("out"), "old");
    std::uint64_t drunk_spots = 0;
    const int error = repair_into(path("in"), path("out"), false, drunk_spots);
    EXPECT_TRUE(is_name_taken(error)) << error_text(error);
    EXPECT_EQ(error_text(error), "File exists");
    EXPECT_EQ(read(path("out")), "old");
    EXPECT_EQ(entries(), (std::vector<std::string>{"in", "out"}));

    // The same call with only the flag changed, so the different result comes from
    // commit_replacing() alone.
    EXPECT_EQ(repair_into(path("in"), path("out"), true, drunk_spots), 0);
    EXPECT_EQ(read(path("out")), "new\n");
    EXPECT_EQ(entries(), (std::vector<std::string>{"in", "out"}));
}

#ifndef _WIN32
// A file met in a walk may have been replaced since: a symbolic link is not
// followed, and a FIFO is opened without waiting for a writer (then told
// apart by its status).
TEST_F(PlatformFiles, AWalkedFileIsOpenedAsItIsFound)
{
    write(path("file"), "bytes\r\n");
    fs::create_symlink(path("file"), path("link"));
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);

    const Directory directory = opened(dir_.string());
    OpenFile file;
    FileStatus status;
    ASSERT_EQ(open_entry_for_reading(directory, "file", file, status), 0);
    EXPECT_EQ(status.kind, FileKind::regular);
    EXPECT_EQ(status.size, 7);
    unsigned char bytes[16];
    const ReadResult got = file.read(bytes, sizeof bytes);
    EXPECT_EQ(got.error, 0);
    // The buffer has no terminating zero, so the string is built from the size the read returned.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), got.size), "bytes\r\n");

    OpenFile link;
    EXPECT_EQ(open_entry_for_reading(directory, "link", link, status), ELOOP);

    OpenFile fifo;
    ASSERT_EQ(open_entry_for_reading(directory, "fifo", fifo, status), 0);
    EXPECT_EQ(status.kind, FileKind::other);
}

// Once open, a directory is reached through its handle alone: swapped for
// a symbolic link to somewhere else, it still gets the new file, and the
// link's target gets nothing; a subdirectory swapped for a link is not
// entered.
TEST_F(PlatformFiles, AnOpenDirectoryCannotBeRedirected)
{
    fs::create_directory(dir_ / "tree");
    fs::create_directory(dir_ / "elsewhere");
    fs::create_directory(dir_ / "tree" / "sub");
    // Must be opened before the rename below: the handle then stays with the directory now called
    // "moved", while the name "tree" leads to "elsewhere".
    const Directory tree = opened(path("tree"));
    fs::rename(dir_ / "tree", dir_ / "moved");
    fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "tree");

    {
        OutputFile output(tree, "new");
        ASSERT_EQ(output.open(), 0);
        const unsigned char bytes[] = {'x'};
        ASSERT_EQ(output.sink().write_all(bytes, 1), 0);
        ASSERT_EQ(output.commit(), 0);
    }
    EXPECT_TRUE(fs::exists(dir_ / "moved" / "new"));
    EXPECT_FALSE(fs::exists(dir_ / "elsewhere" / "new"));

    // Plain remove works because "sub" is still empty. The link put in its place lies in "moved",
    // which is where the tree handle looks names up.
    fs::remove(dir_ / "moved" / "sub");
    fs::create_directory_symlink(dir_ / "elsewhere", dir_ / "moved" / "sub");
    Directory sub;
    EXPECT_NE(open_subdirectory(tree, "sub", sub), 0);  // ELOOP on Linux, ENOTDIR on some BSDs
    FileStatus status;
    // The entry's own status is reported, not that of the directory the link points to.
    ASSERT_EQ(status_of_entry(tree, "sub", status), 0);
    EXPECT_EQ(status.kind, FileKind::symbolic_link);
}
#endif

TEST_F(PlatformFiles, WhatIsKnownOfAFile)
{
    write(path("a"), "0123456789");
    // Same bytes and length as "a", so the identities compared below can differ only because these
    // are two separate files.
    write(path("b"), "0123456789");
    fs::create_directory(dir_ / "d");
    OpenFile a;
    ASSERT_EQ(open_for_reading(path("a"), a), 0);
    FileStatus status;
    ASSERT_EQ(status_of(a, status), 0);
    EXPECT_EQ(status.kind, FileKind::regular);
    EXPECT_EQ(status.size, 10);
    EXPECT_EQ(length_of(a), 10);

    FileStatus same;
    ASSERT_EQ(status_of_path(path("a"), true, same), 0);
    EXPECT_EQ(same.identity, status.identity);
    FileStatus other;
    ASSERT_EQ(status_of_path(path("b"), true, other), 0);
    EXPECT_NE(other.identity, status.identity);

    FileStatus directory;
    ASSERT_EQ(status_of_path(path("d"), false, directory), 0);
    EXPECT_EQ(directory.kind, FileKind::directory);
    EXPECT_EQ(error_text(directory_error()), "Is a directory");

    EXPECT_TRUE(path_exists(path("d")));
    EXPECT_FALSE(path_exists(path("missing")));
    OpenFile missing;
    const int error = open_for_reading(path("missing"), missing);
    EXPECT_EQ(error_text(error), "No such file or directory");
}

#ifdef _WIN32
TEST_F(PlatformFiles, AFileHeldOpenByAnotherProgramIsSaidToBe)
{
    write(path("held"), "x");
    // The share mode of 0 makes Windows refuse further opens of the file until this handle is
    // closed.
    const HANDLE held = CreateFileW((dir_ / "held").wstring().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    OpenFile file;
    const int error = open_for_reading(path("held"), file);
    // Closed before the check, once the error is already stored, so that TearDown can delete the
    // file.
    CloseHandle(held);
    EXPECT_EQ(error_text(error), "The file is in use by another program; close it there and try again");
}
#endif

}  // namespace
}  // namespace kelbrin
