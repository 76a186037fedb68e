// Trees that another user can change while a run works on them, and the
// ways a run over a tree could lose data: each case stages the change
// deterministically, by holding the run inside a system call (strace's
// delay injection) while the test changes the tree, and skips visibly where
// strace or root is not available.
#include "tests/program.h"
#include "tests/texts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace kelbrin {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

const std::string small_original = "one\x01\ntwo\x02\nthree\x03\n";
const std::string small_cooked = cooked(small_original);  // 3 drunk spots

// More than one read's worth, so that a run can be held between two reads.
std::string big_original()
{
    std::string text;
    for (int i = 0; i < 200000; ++i)
        text += "ab\x01\n";
    return text;
}

// Runs kelbrin held for `delay` inside the nth call of `syscalls` (strace
// counts each call separately; with `path`, only calls on that path or its
// descriptors count), and meanwhile makes the change.
template <typename Change>
Outcome run_held(const Launch& launch, const std::string& syscalls, int nth, const std::string& path,
                 Change change)
{
    Launch held = launch;
    held.wrapper = {"strace", "-f", "-o", "/dev/null"};
    if (!path.empty())
        held.wrapper.insert(held.wrapper.end(), {"-P", path});
    held.wrapper.insert(held.wrapper.end(), {"-e", "trace=" + syscalls, "-e",
                                             "inject=" + syscalls + ":delay_enter=2500000:when=" + std::to_string(nth)});
    StartedRun run(held);
    // The change falls inside the delay: it must come after the run has
    // reached the held call, also on a loaded machine.
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    change();
    return run.finish();
}

#define SKIP_WITHOUT_STRACE()                  \
    do {                                       \
        std::string why;                       \
        if (!strace_works(why))                \
            GTEST_SKIP() << why;               \
    } while (false)

// The first sync of a repaired file's bytes (or of all waiting files'): before its rename, in either build.
const std::string file_sync = "fdatasync,fsync,syncfs";

// 1. A directory swapped for a link to another directory while its file is
// being replaced: the repair lands where the file was read, and the other
// directory (one the swapping user could not write) is untouched.
TEST(TreeSafety, InPlaceCommitsIntoTheDirectoryItRead)
{
    SKIP_WITHOUT_STRACE();
    ScratchDir dir;
    fs::create_directories(dir / "tree/sub");
    fs::create_directory(dir / "victim");
    write_file(dir / "tree/sub/x.mp3", small_cooked);
    write_file(dir / "victim/x.mp3", "root's own file");
    const Outcome outcome = run_held({.args = {"-q", "-r", "-i", "tree"}, .cwd = dir.path()}, file_sync, 1, "", [&] {
        fs::rename(dir / "tree/sub", dir / "tree/moved");
        fs::create_directory_symlink(dir / "victim", dir / "tree/sub");
    });
    EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
    EXPECT_EQ(read_file(dir / "victim/x.mp3"), "root's own file");
    EXPECT_EQ(fs::directory_iterator(dir / "victim")->path().filename(), "x.mp3");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "victim"), fs::directory_iterator()), 1);
    EXPECT_EQ(read_file(dir / "tree/moved/x.mp3"), small_original);
}

// 2. A directory swapped for a link to a private directory after the walk
// listed it: the mirror never gets the private file.
TEST(TreeSafety, MirrorNeverFollowsADirectorySwappedForALink)
{
    SKIP_WITHOUT_STRACE();
    ScratchDir dir;
    fs::create_directories(dir / "tree/z");
    fs::create_directory(dir / "private");
    fs::create_directory(dir / "out");
    write_file(dir / "tree/a.mp3", cooked(big_original()));
    write_file(dir / "tree/z/s.mp3", small_cooked);
    write_file(dir / "private/s.mp3", "secret\r\n");
    ASSERT_EQ(chmod((dir / "private").c_str(), 0700), 0);
    const std::string input = (dir / "tree/a.mp3").string();
    const Outcome outcome =
        run_held({.args = {"-r", "-t", "out", "tree"}, .cwd = dir.path()}, "read", 2, input, [&] {
            fs::rename(dir / "tree/z", dir / "tree/z-moved");
            fs::create_directory_symlink(dir / "private", dir / "tree/z");
        });
    EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
    EXPECT_FALSE(fs::exists(dir / "out/tree/z/s.mp3"));
    EXPECT_NE(outcome.out.find("tree/z: left alone: symbolic link"), std::string::npos) << outcome.out;
    EXPECT_TRUE(read_file(dir / "out/tree/a.mp3") == big_original());  // no line-by-line diff of 200,000 lines
}

// 3. A file that grows while it is read (a download in progress) is left
// as it is, with nothing written, in place and into a new file alike.
TEST(TreeSafety, AFileThatGrowsWhileReadIsLeftAlone)
{
    SKIP_WITHOUT_STRACE();
    for (const bool in_place : {true, false}) {
        ScratchDir dir;
        const std::string before = cooked(big_original());
        write_file(dir / "song.mp3", before);
        const std::vector<std::string> args =
            in_place ? std::vector<std::string>{"-i", "song.mp3"} : std::vector<std::string>{"song.mp3", "out.mp3"};
        const std::string input = (dir / "song.mp3").string();
        const Outcome outcome = run_held({.args = args, .cwd = dir.path()}, "read", 2, input, [&] {
            const int fd = open(input.c_str(), O_WRONLY | O_APPEND);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(write(fd, "more\r\n", 6), 6);
            close(fd);
        });
        EXPECT_EQ(outcome.exit_status, 1) << in_place;
        EXPECT_EQ(outcome.err, "kelbrin: song.mp3: changed while being read; left as it is\n") << in_place;
        // Compared whole: a failure must not make gtest diff 200,000 lines
        // (it takes memory by the square of that).
        EXPECT_TRUE(read_file(dir / "song.mp3") == before + "more\r\n") << in_place;
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"song.mp3"});
    }
}

// ... and one written to after it was read, before its repair replaces it.
TEST(TreeSafety, AFileWrittenBeforeTheRenameIsLeftAlone)
{
    SKIP_WITHOUT_STRACE();
    ScratchDir dir;
    write_file(dir / "song.mp3", small_cooked);
    const Outcome outcome = run_held({.args = {"-q", "-i", "song.mp3"}, .cwd = dir.path()}, file_sync, 1, "", [&] {
        const int fd = open((dir / "song.mp3").c_str(), O_WRONLY | O_APPEND);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, "x", 1), 1);
        close(fd);
    });
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.err, "kelbrin: song.mp3: changed while being read; left as it is\n");
    EXPECT_EQ(read_file(dir / "song.mp3"), small_cooked + "x");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"song.mp3"});
}

// 4. Backups of an earlier -i --backup are the only originals: a walk
// leaves them alone, under the default suffix and the one given.
TEST(TreeSafety, BackupsAreLeftAloneInATree)
{
    ScratchDir dir;
    fs::create_directory(dir / "lib");
    write_file(dir / "lib/a.mp3", small_cooked);
    const Outcome first = run_kelbrin({.args = {"-q", "-r", "-i", "--backup", "lib"}, .cwd = dir.path()});
    ASSERT_EQ(first.exit_status, 0) << first.err;
    write_file(dir / "lib/b.mp3.old", small_cooked);
    const Outcome second = run_kelbrin({.args = {"-r", "-i", "-f", "--backup=.old", "lib"}, .cwd = dir.path()});
    EXPECT_EQ(second.exit_status, 0) << second.err;
    EXPECT_EQ(second.out, banners + "lib/a.mp3: left alone: the repair would change nothing\n"
                                    "lib/a.mp3.orig: left alone: a backup kept by -i --backup\n"
                                    "lib/b.mp3.old: left alone: a backup kept by -i --backup\n"
                                    "Files repaired: 0, left alone: 3 (the repair would change nothing: 1, "
                                    "a backup kept by -i --backup: 2), failed: 0; drunk spots in all: 0.\n");
    EXPECT_EQ(read_file(dir / "lib/a.mp3.orig"), small_cooked);
    EXPECT_EQ(read_file(dir / "lib/b.mp3.old"), small_cooked);
}

// 5. Each file once: a directory named twice (itself and below it) is
// walked once, and -f on a file the repair would not change leaves it, its
// inode and its hard links as they are.
TEST(TreeSafety, EachFileIsRepairedOnce)
{
    ScratchDir dir;
    fs::create_directories(dir / "lib/sub");
    const std::string twice = cooked(small_cooked);
    write_file(dir / "lib/sub/a.mp3", twice);
    const Outcome outcome = run_kelbrin({.args = {"-r", "-i", "-f", "lib", "lib/sub"}, .cwd = dir.path()});
    EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, banners + "lib/sub/a.mp3: fixed 6 drunk spots.\n"
                                     "Files repaired: 1, left alone: 0, failed: 0; drunk spots in all: 6.\n");
    EXPECT_EQ(read_file(dir / "lib/sub/a.mp3"), small_original);

    write_file(dir / "plain", "no pairs here\n");
    fs::create_hard_link(dir / "plain", dir / "other-name");
    struct stat before {};
    ASSERT_EQ(stat((dir / "plain").c_str(), &before), 0);
    const Outcome forced = run_kelbrin({.args = {"-i", "-f", "plain"}, .cwd = dir.path()});
    EXPECT_EQ(forced.exit_status, 0) << forced.err;
    EXPECT_EQ(forced.out, banners + "plain: left alone: the repair would change nothing\n"
                                    "Files repaired: 0, left alone: 1 (the repair would change nothing: 1), failed: 0; "
                                    "drunk spots in all: 0.\n");
    struct stat after {};
    ASSERT_EQ(stat((dir / "plain").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_nlink, 2u);
}

// ... and a file replaced after the walk listed it (by a second run, say)
// is not the file walked: left alone.
TEST(TreeSafety, AFileReplacedAfterTheListingIsLeftAlone)
{
    SKIP_WITHOUT_STRACE();
    ScratchDir dir;
    fs::create_directory(dir / "lib");
    write_file(dir / "lib/a.mp3", cooked(big_original()));
    write_file(dir / "lib/b.mp3", small_cooked);
    const std::string input = (dir / "lib/a.mp3").string();
    const Outcome outcome =
        run_held({.args = {"-r", "-i", "-f", "lib"}, .cwd = dir.path()}, "read", 2, input, [&] {
            write_file(dir / "lib/new", "someone else's\r\n");
            fs::rename(dir / "lib/new", dir / "lib/b.mp3");
        });
    EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
    EXPECT_NE(outcome.out.find("lib/b.mp3: left alone: replaced since the walk listed it\n"), std::string::npos)
        << outcome.out;
    EXPECT_EQ(read_file(dir / "lib/b.mp3"), "someone else's\r\n");
}

// 6. A target directory inside the tree is never walked: a second run
// does not nest the mirror one level deeper.
TEST(TreeSafety, TheTargetDirectoryIsNeverWalked)
{
    ScratchDir dir;
    fs::create_directories(dir / "tt/out");
    write_file(dir / "tt/a.mp3", small_cooked);
    for (int run = 0; run < 2; ++run) {
        const Outcome outcome = run_kelbrin({.args = {"-r", "-f", "-t", "tt/out", "tt"}, .cwd = dir.path()});
        EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
        EXPECT_EQ(outcome.out, banners + "tt/a.mp3: fixed 3 drunk spots.\n"
                                         "tt/out: left alone: the target directory of this run\n"
                                         "Files repaired: 1, failed: 0; drunk spots in all: 3.\n");
    }
    EXPECT_EQ(read_file(dir / "tt/out/tt/a.mp3"), small_original);
    EXPECT_FALSE(fs::exists(dir / "tt/out/tt/out"));
}

// 7. In a directory that anyone may write (and not sticky), a file of
// another user is not taken over: a user cannot give the repair back to
// its owner, so it is left alone, with -f too.
TEST(TreeSafety, AnotherUsersFileIsLeftAlone)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to own a file that the unprivileged run meets";
    for (const bool force : {false, true}) {
        ScratchDir dir;
        fs::create_directory(dir / "shared");
        ASSERT_EQ(chmod((dir / "shared").c_str(), 0777), 0);
        ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
        write_file(dir / "shared/root.mp3", small_cooked);
        std::vector<std::string> args = {"-r", "-i", "shared"};
        if (force)
            args.insert(args.begin(), "-f");
        const Outcome outcome = run_kelbrin({.args = args, .cwd = dir.path(), .as_nobody = true});
        EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
        EXPECT_EQ(outcome.out, banners + "shared/root.mp3: left alone: owned by another user\n"
                                         "Files repaired: 0, left alone: 1 (owned by another user: 1), failed: 0; "
                                         "drunk spots in all: 0.\n");
        struct stat status {};
        ASSERT_EQ(stat((dir / "shared/root.mp3").c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, 0u);
        EXPECT_EQ(read_file(dir / "shared/root.mp3"), small_cooked);
    }
}

// 8. Deeper than the longest path the system takes: every file is still
// repaired (in place and into a mirror) and checked.
TEST(TreeSafety, TreesDeeperThanPathMax)
{
    ScratchDir dir;
    const std::string name(200, 'd');
    int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(mkdirat(fd, "deep", 0755), 0);
    int level = openat(fd, "deep", O_RDONLY | O_DIRECTORY);
    close(fd);
    for (int depth = 0; depth < 25; ++depth) {  // 25 x 201 bytes: past PATH_MAX (4096)
        ASSERT_EQ(mkdirat(level, name.c_str(), 0755), 0);
        const int below = openat(level, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(level);
        level = below;
        ASSERT_GE(level, 0);
    }
    const int file = openat(level, "x.mp3", O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(write(file, small_cooked.data(), small_cooked.size()), static_cast<ssize_t>(small_cooked.size()));
    close(file);

    auto deep_contents = [&] {
        std::string bytes(64, '\0');
        const int in = openat(level, "x.mp3", O_RDONLY);
        bytes.resize(static_cast<std::size_t>(read(in, bytes.data(), bytes.size())));
        close(in);
        return bytes;
    };
    const Outcome checked = run_kelbrin({.args = {"-r", "--check", "deep"}, .cwd = dir.path()});
    EXPECT_EQ(checked.exit_status, 0) << checked.err;
    EXPECT_NE(checked.out.find("/x.mp3: cooked\n"), std::string::npos) << checked.out;
    fs::create_directory(dir / "mirror");
    const Outcome mirrored = run_kelbrin({.args = {"-q", "-r", "-t", "mirror", "deep"}, .cwd = dir.path()});
    EXPECT_EQ(mirrored.exit_status, 0) << mirrored.err;
    const Outcome repaired = run_kelbrin({.args = {"-r", "-i", "deep"}, .cwd = dir.path()});
    EXPECT_EQ(repaired.exit_status, 0) << repaired.err;
    EXPECT_NE(repaired.out.find("Files repaired: 1, left alone: 0, failed: 0"), std::string::npos) << repaired.out;
    EXPECT_EQ(deep_contents(), small_original);
    close(level);
    // Removed by descriptor: the scratch directory's own removal goes by path.
    EXPECT_EQ(std::system(("cd " + dir.path().string() + " && rm -rf deep mirror").c_str()), 0);
}

// 9. '-' is standard input in every mode; a terminal there is refused,
// as gzip refuses one, instead of waiting silently.
TEST(TreeSafety, StandardInputInEveryMode)
{
    const Outcome checked = run_kelbrin({.args = {"--check", "-"}, .standard_input = small_cooked});
    EXPECT_EQ(checked.exit_status, 0) << checked.err;
    EXPECT_EQ(checked.out.substr(0, checked.out.find('\n')), "standard input: cooked");

    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    ScratchDir dir;
    const Outcome outcome = run_kelbrin({.args = {"-q", "-", "out"}, .cwd = dir.path(), .stdin_fd = terminal});
    close(terminal);
    close(master);
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.err, "kelbrin: standard input is a terminal: not reading data to repair from it; "
                           "redirect it or name an INFILE\n");
    EXPECT_EQ(dir.entries(), std::vector<std::string>{});
}

// Names that would split a line or reach the terminal raw are quoted as a
// shell reads them.
TEST(TreeSafety, UnusualNamesAreQuoted)
{
    ScratchDir dir;
    fs::create_directory(dir / "lib");
    write_file(dir / "lib/two\nlines.mp3", small_cooked);
    write_file(dir / "lib/bad\xff.mp3", small_cooked);
    const Outcome outcome = run_kelbrin({.args = {"-r", "-i", "lib"}, .cwd = dir.path()});
    EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, banners + "'lib/bad'$'\\377''.mp3': fixed 3 drunk spots.\n"
                                     "'lib/two'$'\\n''lines.mp3': fixed 3 drunk spots.\n"
                                     "Files repaired: 2, left alone: 0, failed: 0; drunk spots in all: 6.\n");
}

}  // namespace
}  // namespace kelbrin
