// Repairing files where they are (-i) and walking trees (-r), end to end:
// the real binary on real trees, exact texts, exit statuses and bytes.
#include "tests/program.h"
#include "tests/texts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sstream>
#include <filesystem>
#include <map>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kelbrin {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

// Binary bytes (control bytes make them so): text with CR LF line endings
// is left alone as it should be.
const std::string cooked_text = "one\x01\r\ntwo\x02\r\nthree\x03\r\n";  // cooked: 3 drunk spots
// cooked_text with the CR before each LF taken out: 20 bytes become 17, one fewer per drunk spot.
// The control bytes stay, so a repair that touched more than line ends would show.
const std::string repaired_text = "one\x01\ntwo\x02\nthree\x03\n";
// The bare LF after the first line gives the not cooked verdict. The one CR LF pair is still there
// for -f to take apart, which is why the forced run reports 1 drunk spot here.
const std::string not_cooked_text = "a\x01\nb\x02\r\n";                 // a bare LF
const std::string no_lf_text = "no line feeds";            // nothing to repair
const std::string twice_text = "a\x01\r\r\nb\x02\r\r\n";  // cooked twice: 4 drunk spots
// Both CRs of a CR CR LF go, so 4 CRs leave and 10 bytes become 6. Taking out one CR per LF would
// leave a file that is still cooked once.
const std::string twice_repaired = "a\x01\nb\x02\n";
// The same bytes as twice_repaired, reached another way: one CR removed from not_cooked_text. It
// is expected only where -f overrides the verdict.
const std::string not_cooked_repaired = "a\x01\nb\x02\n";
// These three reasons carry their own line feed, so a case can set one after "path: " and go
// straight on with the next output line.
const std::string symlink_reason = "left alone: symbolic link: repair the file it points to\n";
const std::string directory_link_reason = "left alone: symbolic link: to a directory, not followed\n";
const std::string hard_links_reason = "left alone: hard links: replacing it would break them (-f replaces it)\n";

// lib/ with every kind of file a library holds, and a file outside it that
// lib/linked is a hard link of.
void make_library(const ScratchDir& dir)
{
    // Makes lib/ as well as lib/sub, so the writes below find both directories in place.
    fs::create_directories(dir / "lib/sub");
    write_file(dir / "lib/a.mp3", cooked_text);
    write_file(dir / "lib/b.txt", not_cooked_text);
    write_file(dir / "lib/sub/c.mp3", cooked_text);
    write_file(dir / "lib/sub/empty", no_lf_text);
    write_file(dir / "lib/sub/twice", twice_text);
    write_file(dir / "other", cooked_text);
    // The target must exist first, hence the write of other just above. Both names now share one
    // inode with a link count of 2, and that count is what gives lib/linked away although its
    // second name lies outside the tree being walked.
    fs::create_hard_link(dir / "other", dir / "lib/linked");
    // A symlink target is resolved from the directory holding the link, so "a.mp3" means lib/a.mp3
    // and "sub" below means lib/sub, wherever the scratch directory is.
    fs::create_symlink("a.mp3", dir / "lib/symlink-file");
    fs::create_symlink("sub", dir / "lib/symlink-dir");
}

// Every regular file below the directory (no link followed) and its bytes.
std::map<std::string, std::string> files_below(const fs::path& top)
{
    std::map<std::string, std::string> files;
    // The iterator does not go down into symlinked directories by default, so lib/sub is not
    // listed a second time through lib/symlink-dir. is_regular_file() does follow a link, so
    // without the is_symlink() test lib/symlink-file would come in as a file of its own.
    for (const auto& entry : fs::recursive_directory_iterator(top))
        if (entry.is_regular_file() && !entry.is_symlink())
            files[fs::relative(entry.path(), top).string()] = read_file(entry.path());
    return files;
}

// Keys are relative to the scratch directory, not to lib, so other is watched too. Both names of
// the hard link have an entry, which lets a case tell whether the link was broken. Built from the
// texts above, it has to stay below them: globals of one source file are initialized from top to
// bottom.
const std::map<std::string, std::string> library_before = {
    {"lib/a.mp3", cooked_text},  {"lib/b.txt", not_cooked_text}, {"lib/linked", cooked_text},
    {"lib/sub/c.mp3", cooked_text}, {"lib/sub/empty", no_lf_text}, {"lib/sub/twice", twice_text},
    {"other", cooked_text},
};

// Takes the map by value, so the shared library_before and default_after stay as they are. A name
// in changes replaces the entry of that name or adds a new one, as the backup cases need; nothing
// can be removed this way.
std::map<std::string, std::string> with(std::map<std::string, std::string> files,
                                        const std::map<std::string, std::string>& changes)
{
    for (const auto& [name, bytes] : changes)
        files[name] = bytes;
    return files;
}

// One command line on the library of make_library. out leaves out the banners, which the test puts
// in front; after lists the regular files of the whole scratch directory, changed or not.
struct TreeCase {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    std::map<std::string, std::string> after;
};

// GoogleTest finds this by argument-dependent lookup and prints the name for a failing case.
// Without it the report would show the raw bytes of the struct.
void PrintTo(const TreeCase& c, std::ostream* out) { *out << c.name; }

class InPlaceTree : public testing::TestWithParam<TreeCase> {};

// Each case gets a new library, since a run changes the tree. Status 0 is expected even where
// files are left alone: that is an outcome, not a failure.
TEST_P(InPlaceTree, ChangesWhatItShouldAndSaysSo)
{
    ScratchDir dir;
    make_library(dir);
    const TreeCase& c = GetParam();
    // The program starts in the scratch directory and is given relative names, so the paths it
    // prints do not hold the random part of the directory's name and can be compared exactly.
    const Outcome outcome = run_kelbrin({.args = c.args, .cwd = dir.path()});
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.out, banners + c.out);
    // Comparing the whole map catches a wrong byte, a missing file and an extra one alike, such as
    // a backup nobody asked for.
    EXPECT_EQ(files_below(dir.path()), c.after);
    // The links are as they were; no temporary file anywhere.
    EXPECT_EQ(fs::read_symlink(dir / "lib/symlink-file"), "a.mp3");
    EXPECT_EQ(fs::read_symlink(dir / "lib/symlink-dir"), "sub");
    // Looks at entries of every kind, directories and links too, while files_below sees regular
    // files alone.
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find(".kelbrin-"), std::string::npos) << entry.path();
}

// Lines come in sorted path order. Directory iterators promise no order, so this text also pins
// down that the program sorts. lib/sub is walked between lib/linked and lib/symlink-dir, because
// "sub" sorts before "symlink".
const std::string default_lines = "lib/a.mp3: fixed 3 drunk spots.\n"
                                  "lib/b.txt: left alone: not cooked\n"
                                  "lib/linked: " + hard_links_reason +
                                  "lib/sub/c.mp3: fixed 3 drunk spots.\n"
                                  "lib/sub/empty: left alone: nothing to repair\n"
                                  "lib/sub/twice: fixed 4 drunk spots.\n"
                                  "lib/symlink-dir: " + directory_link_reason +
                                  "lib/symlink-file: " + symlink_reason;
// The counts add up to the 5 files left alone: 1 + 1 + 1 + 2. The reasons stand in the order in
// which the walk first meets them, not by count or alphabet.
const std::string default_reasons = "(not cooked: 1, hard links: 1, nothing to repair: 1, symbolic link: 2)";
// Three files change, with 3 + 3 + 4 = 10 drunk spots between them. lib/linked and other keep
// their cooked bytes, since the hard link is left alone by default.
const std::map<std::string, std::string> default_after =
    with(library_before, {{"lib/a.mp3", repaired_text}, {"lib/sub/c.mp3", repaired_text}, {"lib/sub/twice", twice_repaired}});

// The totals follow from the lines above them. With -f, b.txt adds 1 and linked adds 3 to the
// usual 10, which makes 14, and 5 files are repaired. In lib/sub alone the sum is 3 + 4 = 7. The
// lambda at the end makes the case name part of the test name, so names may hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cli, InPlaceTree,
    testing::Values(
        TreeCase{"only_cooked_files_change", {"-r", "-i", "lib"},
                 default_lines + "Files repaired: 3, left alone: 5 " + default_reasons +
                     ", failed: 0; drunk spots in all: 10.\n",
                 default_after},
        TreeCase{"long_options", {"--recursive", "--in-place", "lib"},
                 default_lines + "Files repaired: 3, left alone: 5 " + default_reasons +
                     ", failed: 0; drunk spots in all: 10.\n",
                 default_after},
        TreeCase{"dry_run_changes_nothing", {"-rin", "lib"},
                 "lib/a.mp3: would fix 3 drunk spots.\n"
                 "lib/b.txt: left alone: not cooked\n"
                 "lib/linked: " + hard_links_reason +
                 "lib/sub/c.mp3: would fix 3 drunk spots.\n"
                 "lib/sub/empty: left alone: nothing to repair\n"
                 "lib/sub/twice: would fix 4 drunk spots.\n"
                 "lib/symlink-dir: " + directory_link_reason +
                 "lib/symlink-file: " + symlink_reason +
                 "Files to repair: 3, to leave alone: 5 " + default_reasons +
                 ", failed: 0; drunk spots to fix: 10.\n",
                 library_before},
        TreeCase{"force_overrides_the_verdict_and_the_hard_link", {"-r", "-i", "-f", "lib"},
                 "lib/a.mp3: fixed 3 drunk spots.\n"
                 "lib/b.txt: fixed 1 drunk spots.\n"
                 "lib/linked: fixed 3 drunk spots.\n"
                 "lib/sub/c.mp3: fixed 3 drunk spots.\n"
                 // A file the repair would not change is not rewritten, even forced.
                 "lib/sub/empty: left alone: the repair would change nothing\n"
                 "lib/sub/twice: fixed 4 drunk spots.\n"
                 "lib/symlink-dir: " + directory_link_reason +
                 "lib/symlink-file: " + symlink_reason +
                 "Files repaired: 5, left alone: 3 (the repair would change nothing: 1, symbolic link: 2), "
                 "failed: 0; drunk spots in all: 14.\n",
                 // The link is broken: the other name keeps the old bytes.
                 with(default_after, {{"lib/b.txt", not_cooked_repaired}, {"lib/linked", repaired_text}})},
        TreeCase{"backup_keeps_each_original", {"-r", "-i", "--backup", "lib"},
                 default_lines + "Files repaired: 3, left alone: 5 " + default_reasons +
                     ", failed: 0; drunk spots in all: 10.\n",
                 with(default_after, {{"lib/a.mp3.orig", cooked_text},
                                      {"lib/sub/c.mp3.orig", cooked_text},
                                      {"lib/sub/twice.orig", twice_text}})},
        TreeCase{"backup_with_a_suffix", {"-r", "-i", "--backup=~", "lib/sub"},
                 "lib/sub/c.mp3: fixed 3 drunk spots.\n"
                 "lib/sub/empty: left alone: nothing to repair\n"
                 "lib/sub/twice: fixed 4 drunk spots.\n"
                 "Files repaired: 2, left alone: 1 (nothing to repair: 1), failed: 0; drunk spots in all: 7.\n",
                 with(library_before, {{"lib/sub/c.mp3", repaired_text},
                                       {"lib/sub/twice", twice_repaired},
                                       {"lib/sub/c.mp3~", cooked_text},
                                       {"lib/sub/twice~", twice_text}})},
        TreeCase{"files_named_without_recursion", {"-i", "lib/a.mp3", "lib/b.txt", "lib/symlink-file"},
                 "lib/a.mp3: fixed 3 drunk spots.\n"
                 "lib/b.txt: left alone: not cooked\n"
                 "lib/symlink-file: " + symlink_reason +
                 "Files repaired: 1, left alone: 2 (not cooked: 1, symbolic link: 1), failed: 0; drunk spots in all: 3.\n",
                 with(library_before, {{"lib/a.mp3", repaired_text}})}),
    [](const auto& info) { return info.param.name; });

// -q: not even the banners.
TEST(InPlace, QuietPrintsNothing)
{
    ScratchDir dir;
    make_library(dir);
    const Outcome outcome = run_kelbrin({.args = {"-q", "-ri", "lib"}, .cwd = dir.path()});
    EXPECT_EQ(outcome.exit_status, 0);
    EXPECT_EQ(outcome.out, "");
    // The same result as the run with output, so -q changes what is said and not what is done.
    EXPECT_EQ(files_below(dir.path()), default_after);
}

TEST(InPlace, BackupNeverReplacesAnything)
{
    ScratchDir dir;
    write_file(dir / "a.mp3", cooked_text);
    write_file(dir / "a.mp3.orig", "an older backup");
    write_file(dir / "b.mp3", cooked_text);
    // a.mp3 comes first on purpose: its backup name is taken, and b.mp3 after it shows that the
    // run goes on.
    const Outcome outcome = run_kelbrin({.args = {"-i", "--backup", "a.mp3", "b.mp3"}, .cwd = dir.path()});
    EXPECT_EQ(outcome.exit_status, 1);
    // The message names the backup that could not be made, not the file to be repaired. Without
    // its backup a.mp3 must stay cooked, as checked below.
    EXPECT_EQ(outcome.err, "kelbrin: a.mp3.orig: File exists\n");
    EXPECT_EQ(outcome.out, banners + "b.mp3: fixed 3 drunk spots.\n"
                                     "Files repaired: 1, left alone: 0, failed: 1; drunk spots in all: 3.\n");
    EXPECT_EQ(read_file(dir / "a.mp3"), cooked_text);
    EXPECT_EQ(read_file(dir / "a.mp3.orig"), "an older backup");
    EXPECT_EQ(read_file(dir / "b.mp3"), repaired_text);
    EXPECT_EQ(read_file(dir / "b.mp3.orig"), cooked_text);
    // The full list of names, so a temporary file left behind by the failed a.mp3 would show as a
    // fifth entry.
    EXPECT_EQ(dir.entries(), (std::vector<std::string>{"a.mp3", "a.mp3.orig", "b.mp3", "b.mp3.orig"}));
}

// A file that fails does not stop the rest; it stays as it was, and the
// ones before it stay repaired.
struct FailureCase {
    // More than a label: TheRestGoOn compares it with "unreadable" to decide whether to take the
    // permissions away again. Renaming that case here alone would make its file readable and the
    // test fail.
    const char* name;
    void (*prepare)(const ScratchDir&);  // makes d/1, d/2, d/3; d/2 is to fail
    // The system's error text alone; the test puts the program name and the path in front.
    std::string message;
    rlim_t file_size_limit = RLIM_INFINITY;
    // Root is not held back by permission bits, so the permission cases would not fail at all when
    // the tests run as root.
    bool as_nobody = false;
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

// The failing file stands between two good ones in walk order: d/1 shows that finished work stays,
// d/3 that the walk goes on.
void three_files(const ScratchDir& dir, const std::string& second)
{
    fs::create_directories(dir / "d");
    write_file(dir / "d/1", cooked_text);
    write_file(dir / "d/2", second);
    write_file(dir / "d/3", cooked_text);
}

// 20000 LFs become 40000 bytes when cooked, and the repaired file needs 20000. That is past the
// limit of 10000 set for this case, while the 17 bytes of d/1 and d/3 stay far below it.
std::string big_cooked() { return cooked(std::string(20000, '\n')); }

void second_too_big(const ScratchDir& dir) { three_files(dir, big_cooked()); }
void second_unreadable(const ScratchDir& dir)
{
    three_files(dir, cooked_text);
    fs::permissions(dir / "d/2", fs::perms::none);
}
// Replacing a file needs write permission on its directory, not on the file, so the file itself
// stays readable here. It is moved in before the directory loses its write bits, as afterwards the
// move could be refused. d/2.dir/2 still sorts between d/1 and d/3.
void second_in_read_only_directory(const ScratchDir& dir)
{
    three_files(dir, cooked_text);
    fs::create_directories(dir / "d/2.dir");
    fs::rename(dir / "d/2", dir / "d/2.dir/2");
    fs::permissions(dir / "d/2.dir", fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                         fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
}

class InPlaceFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(InPlaceFailure, TheRestGoOn)
{
    ScratchDir dir;
    const FailureCase& c = GetParam();
    c.prepare(dir);
    // Two of the cases leave the file at d/2; the third has moved it one directory down.
    const std::string second = fs::exists(dir / "d/2") ? "d/2" : "d/2.dir/2";
    // The comma expression grants read permission first and then yields the bytes, so before can
    // stay const. Without the grant an unprivileged test run could not read the file prepared with
    // no permissions.
    const std::string before = (fs::permissions(dir / second, fs::perms::owner_read, fs::perm_options::add),
                                read_file(dir / second));
    // Undoes the grant made for reading before, or the program would find a readable file and
    // repair it.
    if (std::string(c.name) == "unreadable")
        fs::permissions(dir / second, fs::perms::none);
    if (c.as_nobody)
        give_to_nobody(dir.path());
    // The file size limit and the user apply to the started program, not to this process, which
    // must still read and compare the tree afterwards.
    const Outcome outcome = run_kelbrin(
        {.args = {"-r", "-i", "d"}, .cwd = dir.path(), .file_size_limit = c.file_size_limit, .as_nobody = c.as_nobody});
    EXPECT_EQ(outcome.exit_status, 1);
    // Exactly one message, for the one failing file. In the size limit case the system also sends
    // SIGXFSZ, which ends a process by default; the expected status 1 and this text require the
    // program to outlive it.
    EXPECT_EQ(outcome.err, "kelbrin: " + second + ": " + c.message + "\n");
    EXPECT_EQ(outcome.out, banners + "d/1: fixed 3 drunk spots.\nd/3: fixed 3 drunk spots.\n"
                                     "Files repaired: 2, left alone: 0, failed: 1; drunk spots in all: 6.\n");
    EXPECT_EQ(read_file(dir / "d/1"), repaired_text);
    EXPECT_EQ(read_file(dir / "d/3"), repaired_text);
    // Grants read permission once more, this time to compare the bytes after the run.
    fs::permissions(dir / second, fs::perms::owner_read, fs::perm_options::add);
    EXPECT_EQ(read_file(dir / second), before);
    for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
        EXPECT_EQ(entry.path().filename().string().find(".kelbrin-"), std::string::npos) << entry.path();
}

// The size limit binds root as well, so that case can keep the user it runs under. The two
// permission cases have no limit and run as nobody.
INSTANTIATE_TEST_SUITE_P(
    Cli, InPlaceFailure,
    testing::Values(FailureCase{"write_past_the_file_size_limit", second_too_big, "File too large", 10000},
                    FailureCase{"unreadable", second_unreadable, "Permission denied", RLIM_INFINITY, true},
                    FailureCase{"read_only_directory", second_in_read_only_directory, "Permission denied",
                                RLIM_INFINITY, true}),
    [](const auto& info) { return info.param.name; });

TEST(InPlace, MissingFilesAndDirectoriesWithoutRecursionFail)
{
    ScratchDir dir;
    fs::create_directory(dir / "lib");
    write_file(dir / "a.mp3", cooked_text);
    // The two bad names come before the good one, so a.mp3 is repaired only if neither of them
    // stops the run. A directory named without -r counts as failed, not as left alone, which gives
    // failed: 2.
    const Outcome outcome = run_kelbrin({.args = {"-i", "gone.mp3", "lib", "a.mp3"}, .cwd = dir.path()});
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.err, "kelbrin: gone.mp3: No such file or directory\nkelbrin: lib: Is a directory\n");
    EXPECT_EQ(outcome.out, banners + "a.mp3: fixed 3 drunk spots.\n"
                                     "Files repaired: 1, left alone: 0, failed: 2; drunk spots in all: 3.\n");
    EXPECT_EQ(read_file(dir / "a.mp3"), repaired_text);
}

TEST(InPlace, AnUnreadableDirectoryIsReportedAndTheRestGoOn)
{
    // setpriv is needed only to step down from root. An ordinary user is already bound by the
    // permission bits and can run the test without it.
    if (geteuid() == 0 && std::system("command -v setpriv >/dev/null") != 0)
        GTEST_SKIP() << "needs setpriv to run unprivileged";
    ScratchDir dir;
    make_library(dir);
    // Write permission alone: lib/sub can be neither listed nor entered, so the walk fails on the
    // directory itself and gives one message for it, none for the three files inside.
    fs::permissions(dir / "lib/sub", fs::perms::owner_write);
    give_to_nobody(dir.path());
    const Outcome outcome = run_kelbrin({.args = {"-q", "-ri", "lib"}, .cwd = dir.path(), .as_nobody = true});
    // Must come before files_below, whose iterator would throw on a directory it may not read.
    fs::permissions(dir / "lib/sub", fs::perms::owner_all);
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.err, "kelbrin: lib/sub: Permission denied\n");
    // Only lib/a.mp3 changes: b.txt and the hard link are left alone as usual, and what lies in
    // lib/sub was never reached.
    EXPECT_EQ(files_below(dir.path()), with(library_before, {{"lib/a.mp3", repaired_text}}));
}

// Times are kept with -p; without it the file is new, and its time is now.
TEST(InPlace, PreserveTimestampsKeepsAccessAndModificationTimes)
{
    ScratchDir dir;
    write_file(dir / "kept.mp3", cooked_text);
    write_file(dir / "new.mp3", cooked_text);
    // Access time first, then modification time, as utimensat takes them. They lie 100 seconds
    // apart so that a swap would show, and the nanoseconds use all nine digits: cut to
    // microseconds, 123456789 would come back as 123456000.
    const timespec old_times[2] = {{1000000000, 123456789}, {1000000100, 987654321}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "kept.mp3").c_str(), old_times, 0), 0);
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "new.mp3").c_str(), old_times, 0), 0);
    EXPECT_EQ(run_kelbrin({.args = {"-q", "-i", "-p", "kept.mp3"}, .cwd = dir.path()}).exit_status, 0);
    EXPECT_EQ(run_kelbrin({.args = {"-q", "--in-place", "new.mp3"}, .cwd = dir.path()}).exit_status, 0);
    struct stat kept, fresh;
    // Both stat calls come before read_file below, because reading a file can move its access
    // time.
    ASSERT_EQ(stat((dir / "kept.mp3").c_str(), &kept), 0);
    ASSERT_EQ(stat((dir / "new.mp3").c_str(), &fresh), 0);
    EXPECT_EQ(read_file(dir / "kept.mp3"), repaired_text);
    EXPECT_EQ(kept.st_atim.tv_sec, old_times[0].tv_sec);
    EXPECT_EQ(kept.st_atim.tv_nsec, old_times[0].tv_nsec);
    EXPECT_EQ(kept.st_mtim.tv_sec, old_times[1].tv_sec);
    EXPECT_EQ(kept.st_mtim.tv_nsec, old_times[1].tv_nsec);
    // The file without -p must carry the time of the run, far later than the old time. The margin
    // of 1000 seconds keeps a time merely near the old one from passing.
    EXPECT_GT(fresh.st_mtim.tv_sec, old_times[1].tv_sec + 1000);
}

// What the replaced file keeps of the original: mode, owner and group,
// extended attributes and ACL, as `cp -p` and `rsync -AX` would: the
// replacing commit of the platform's output file keeps them.
TEST(InPlace, KeepsModeOwnerGroupAttributesAndAcl)
{
    ScratchDir dir;
    write_file(dir / "song.mp3", cooked_text);
    ASSERT_EQ(chmod((dir / "song.mp3").c_str(), 0640), 0);
    // Only root may give a file to another owner, so the owner and group are set and checked in
    // that case alone; the rest of the test runs for an ordinary user too.
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown((dir / "song.mp3").c_str(), 65534, 65534), 0);
    }
    const std::string file = (dir / "song.mp3").string();
    // False when the tool is missing or the file system takes no user attributes. The matching
    // check further down is then left out rather than failed; acls below works the same way.
    const bool xattrs = std::system(("setfattr -n user.kelbrin -v kept '" + file + "' 2>/dev/null").c_str()) == 0;
    // Adding a named user gives the file an ACL mask, which stat shows in place of the group bits.
    // The group has r and the new entry has r, so the mask is r and the mode still reads 0640.
    const bool acls = std::system(("setfacl -m u:65534:r '" + file + "' 2>/dev/null").c_str()) == 0;
    std::string acl_before;
    if (acls)
        acl_before = run_kelbrin({.args = {}, .wrapper = {"getfacl", "-c", file}}).out;

    const Outcome outcome = run_kelbrin({.args = {"-q", "-i", "song.mp3"}, .cwd = dir.path()});
    EXPECT_EQ(outcome.exit_status, 0) << outcome.err;
    EXPECT_EQ(read_file(dir / "song.mp3"), repaired_text);
    struct stat after;
    ASSERT_EQ(stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 0777, 0640u);  // with an ACL, the group bits are its mask
    if (root) {
        EXPECT_EQ(after.st_uid, 65534u);
        EXPECT_EQ(after.st_gid, 65534u);
    }
    if (xattrs) {
        // The status of a pipeline is that of its last command, so this is grep's answer. -x asks
        // for the whole value, not just a part of it.
        EXPECT_EQ(std::system(("getfattr -n user.kelbrin --only-values '" + file + "' | grep -qx kept").c_str()), 0);
    }
    if (acls) {
        EXPECT_EQ(run_kelbrin({.args = {}, .wrapper = {"getfacl", "-c", file}}).out, acl_before);
    }
}

// An interrupt in the middle of a tree: the files done stay repaired, the
// one under way and the rest stay as they were, nothing else is left.
TEST(InPlace, InterruptMidTree)
{
    ScratchDir dir;
    fs::create_directories(dir / "d");
    write_file(dir / "d/1", cooked_text);
    const std::string big = cooked(std::string(48 << 20, '\n'));  // 96 MiB in, long enough to be caught in
    write_file(dir / "d/2", big);
    write_file(dir / "d/3", cooked_text);
    // Starts the program without waiting for it, so that the signal can be sent while it works.
    StartedRun run({.args = {"-q", "-r", "-i", "d"}, .cwd = dir.path()});
    // A repaired d/1 is the sign that the program has moved on towards d/2, so the loop polls for
    // its bytes, every 200 microseconds to lose little of the time d/2 takes. The deadline turns a
    // program that never gets there into a failed check instead of an endless wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (read_file(dir / "d/1") != repaired_text && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    kill(run.pid(), SIGINT);
    const Outcome outcome = run.finish();
    // The program must end by the signal itself and not with an exit status of its own, so that a
    // calling shell can see it was interrupted.
    EXPECT_EQ(outcome.signal, SIGINT);
    EXPECT_EQ(read_file(dir / "d/1"), repaired_text);
    EXPECT_TRUE(read_file(dir / "d/2") == big) << "the file under way was changed";
    EXPECT_EQ(read_file(dir / "d/3"), cooked_text);
    // Three files and no more: the unfinished output for d/2 must be gone as well.
    EXPECT_EQ(files_below(dir.path()).size(), 3u);
}

TEST(Recursive, CheckWalksTheTreeAndLeavesOutLinks)
{
    ScratchDir dir;
    make_library(dir);
    const Outcome outcome = run_kelbrin({.args = {"-r", "--check", "lib/sub"}, .cwd = dir.path()});
    EXPECT_EQ(outcome.exit_status, 3);
    std::string verdicts;
    std::istringstream lines(outcome.out);
    // Keeps the lines that start at the margin, the verdict per file and the summary. Indented
    // lines carry details and are not what this test is about.
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != ' ')
            verdicts += line + "\n";
    EXPECT_EQ(verdicts, "lib/sub/c.mp3: cooked\nlib/sub/empty: nothing to repair\nlib/sub/twice: cooked twice\n"
                        "Files checked: 3 (cooked: 1, nothing to repair: 1, cooked twice: 1), failed: 0.\n");
}

TEST(Recursive, TargetDirectoryMirrorsTheTree)
{
    ScratchDir dir;
    make_library(dir);
    fs::create_directory(dir / "fixed");
    // The originals are not replaced here, so the hard link is no obstacle and lib/linked is
    // repaired like the others. A file with nothing to repair is still written, unchanged, so that
    // the mirror holds it.
    const Outcome outcome = run_kelbrin({.args = {"-r", "-t", "fixed", "lib"}, .cwd = dir.path()});
    // b.txt is not cooked: its CR LF pair belongs to it, and nothing is
    // written for it (status 3). The file cooked twice is repaired twice.
    EXPECT_EQ(outcome.exit_status, 3);
    EXPECT_TRUE(outcome.err.starts_with("kelbrin: lib/b.txt: not damaged: ")) << outcome.err;
    // 3 + 3 + 3 + 0 + 4 = 13. The five files written count as repaired, the empty repair among
    // them, and b.txt as failed. The two symbolic links get their lines but appear in no count.
    EXPECT_EQ(outcome.out, banners + "lib/a.mp3: fixed 3 drunk spots.\n"
                                     "lib/linked: fixed 3 drunk spots.\n"
                                     "lib/sub/c.mp3: fixed 3 drunk spots.\n"
                                     "lib/sub/empty: fixed 0 drunk spots.\n"
                                     "lib/sub/twice: fixed 4 drunk spots.\n"
                                     "lib/symlink-dir: " + directory_link_reason +
                                     "lib/symlink-file: " + symlink_reason +
                                     "Files repaired: 5, failed: 1; drunk spots in all: 13.\n");
    // The name given on the command line is kept below the target, hence fixed/lib/a.mp3 and not
    // fixed/a.mp3. The links and b.txt leave nothing behind.
    EXPECT_EQ(files_below(dir / "fixed"), (std::map<std::string, std::string>{
                                              {"lib/a.mp3", repaired_text},
                                              {"lib/linked", repaired_text},
                                              {"lib/sub/c.mp3", repaired_text},
                                              {"lib/sub/empty", no_lf_text},
                                              {"lib/sub/twice", twice_repaired},
                                          }));
    EXPECT_EQ(read_file(dir / "lib/a.mp3"), cooked_text);
}

// Files of one directory come before and after those of its subdirectory,
// and a plain file stands where one directory of the mirror must go: every
// file whose directory can be made is written, the others fail, each once.
TEST(Recursive, TargetDirectoryMakesEachDirectoryItCan)
{
    ScratchDir dir;
    fs::create_directories(dir / "lib/m/sub");
    fs::create_directories(dir / "lib/n");
    // In walk order z.mp3 follows the files of sub, so the program comes back to lib/m after
    // making a deeper directory and must cope with its already being there.
    for (const char* name : {"lib/m/a.mp3", "lib/m/sub/b.mp3", "lib/m/z.mp3", "lib/n/c.mp3", "lib/n/d.mp3"})
        write_file(dir / name, cooked_text);
    fs::create_directories(dir / "fixed/lib");
    // fixed/lib/n would have to be a directory for c.mp3 and d.mp3, but a plain file has the name.
    write_file(dir / "fixed/lib/n", "in the way");
    const Outcome outcome = run_kelbrin({.args = {"-q", "-r", "-t", "fixed", "lib"}, .cwd = dir.path()});
    EXPECT_EQ(outcome.exit_status, 1);
    EXPECT_EQ(outcome.out, "");
    // One message for c.mp3 and one for d.mp3. They read the same because both name the directory
    // that could not be made.
    EXPECT_EQ(outcome.err, "kelbrin: fixed/lib/n: File exists\nkelbrin: fixed/lib/n: File exists\n");
    EXPECT_EQ(files_below(dir / "fixed"), (std::map<std::string, std::string>{
                                              {"lib/m/a.mp3", repaired_text},
                                              {"lib/m/sub/b.mp3", repaired_text},
                                              {"lib/m/z.mp3", repaired_text},
                                              {"lib/n", "in the way"},
                                          }));
}

// message is the part between the program name and the hint, which the test adds on both sides.
struct UsageErrorCase {
    const char* name;
    std::vector<std::string> args;
    std::string message;
};

void PrintTo(const UsageErrorCase& c, std::ostream* out) { *out << c.name; }

class InPlaceUsage : public testing::TestWithParam<UsageErrorCase> {};

// A refused command line must have no effect: no banners, status 2 and the file as it was.
TEST_P(InPlaceUsage, RefusedWithAHint)
{
    ScratchDir dir;
    write_file(dir / "a.mp3", cooked_text);
    const Outcome outcome = run_kelbrin({.args = GetParam().args, .cwd = dir.path()});
    EXPECT_EQ(outcome.exit_status, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "kelbrin: " + GetParam().message + "; try 'kelbrin --help'\n");
    EXPECT_EQ(read_file(dir / "a.mp3"), cooked_text);
}

// The cases for -n, -p, --backup and -r alone give two names, as in a plain repair from one file
// to another, so the option is the one thing wrong. Where two options clash, the message is the
// same for -t and for --check.
INSTANTIATE_TEST_SUITE_P(
    Cli, InPlaceUsage,
    testing::Values(UsageErrorCase{"no_file", {"-i"}, "-i needs a FILE"},
                    UsageErrorCase{"with_target", {"-i", "-t", ".", "a.mp3"}, "-i repairs files where they are: no --check or -t with it"},
                    UsageErrorCase{"with_check", {"-i", "--check", "a.mp3"}, "-i repairs files where they are: no --check or -t with it"},
                    UsageErrorCase{"standard_input", {"-i", "-"}, "-i cannot repair standard input in place"},
                    UsageErrorCase{"dry_run_alone", {"-n", "a.mp3", "b.mp3"}, "-n goes with -i"},
                    UsageErrorCase{"timestamps_alone", {"-p", "a.mp3", "b.mp3"}, "-p goes with -i"},
                    UsageErrorCase{"backup_alone", {"--backup", "a.mp3", "b.mp3"}, "--backup goes with -i"},
                    UsageErrorCase{"recursive_alone", {"-r", "a.mp3", "b.mp3"}, "-r goes with -i, -t or --check"},
                    UsageErrorCase{"empty_suffix", {"-i", "--backup=", "a.mp3"},
                                   "the backup suffix must be a non-empty name ending, without '/', '\\' or ':'"},
                    UsageErrorCase{"suffix_with_slash", {"-i", "--backup=/x", "a.mp3"},
                                   "the backup suffix must be a non-empty name ending, without '/', '\\' or ':'"}),
    [](const auto& info) { return info.param.name; });


// MPEG audio that the plain repair would not mend (cooked carefully, CRs
// lost) is left alone, and given the guided repair with -g; a blind-cooked
// one gets the plain repair either way.
struct GuidedCase {
    const char* name;
    std::vector<std::string> options;
    // A plain function pointer, so the cases name one of the three small functions below, which
    // have exactly this signature.
    std::string (*damage)(const std::string&);
    std::string out;   // after the banners
    bool restored;     // the file holds the original bytes afterwards
};

void PrintTo(const GuidedCase& c, std::ostream* out) { *out << c.name; }

class InPlaceGuided : public testing::TestWithParam<GuidedCase> {};

std::string careful(const std::string& bytes) { return carefully_cooked(bytes); }
std::string lost(const std::string& bytes) { return crs_lost(bytes); }
std::string blind(const std::string& bytes) { return cooked(bytes); }

TEST_P(InPlaceGuided, TheVerdictDecides)
{
    const GuidedCase& c = GetParam();
    // Holds a CR LF pair of its own, in its audio.
    const std::string original = read_file(fs::path(KELBRIN_FIXTURE_DIR) / "cbr-22k-stereo-noinfo.mp3");
    ScratchDir dir;
    const std::string damaged = c.damage(original);
    write_file(dir / "song.mp3", damaged);
    std::vector<std::string> args = c.options;
    args.push_back("song.mp3");
    const Outcome outcome = run_kelbrin({.args = args, .cwd = dir.path()});
    EXPECT_EQ(outcome.exit_status, c.restored ? 0 : 4);  // 4: a file needs -g
    EXPECT_EQ(outcome.err, "");
    EXPECT_EQ(outcome.out, banners + c.out);
    // EXPECT_TRUE on a comparison, not EXPECT_EQ, so that a failure does not print whole audio
    // files.
    EXPECT_TRUE(read_file(dir / "song.mp3") == (c.restored ? original : damaged));
    EXPECT_EQ(fs::directory_iterator(dir.path())->path().filename(), "song.mp3");  // nothing else left
}

// Blind cooking adds a CR to every LF, so taking 63 out gives the original and no guided line is
// printed. Careful cooking leaves an existing pair alone, so taking 63 out takes the file's own CR
// too, and the guided repair puts that one back: 1 spot in 1 frame. With the CRs lost there is
// nothing to take out, hence 0, and the same one to put back.
INSTANTIATE_TEST_SUITE_P(
    Cli, InPlaceGuided,
    testing::Values(
        GuidedCase{"careful_left_alone", {"-i"}, careful,
                   "song.mp3: left alone: cooked carefully: use -g\n"
                   "Files repaired: 0, left alone: 1 (cooked carefully: 1), failed: 0; drunk spots in all: 0.\n",
                   false},
        GuidedCase{"crs_lost_left_alone", {"-i"}, lost,
                   "song.mp3: left alone: CRs lost: use -g\n"
                   "Files repaired: 0, left alone: 1 (CRs lost: 1), failed: 0; drunk spots in all: 0.\n",
                   false},
        GuidedCase{"careful_guided", {"-i", "-g"}, careful,
                   "song.mp3: fixed 63 drunk spots.\n"
                   "song.mp3: Guided repair: 1 frames made whole; 1 spots decided by the bitstream, 0 guessed.\n"
                   "Files repaired: 1, left alone: 0, failed: 0; drunk spots in all: 63.\n",
                   true},
        GuidedCase{"crs_lost_guided", {"-i", "-g"}, lost,
                   "song.mp3: fixed 0 drunk spots.\n"
                   "song.mp3: Guided repair: 1 frames made whole; 1 spots decided by the bitstream, 0 guessed.\n"
                   "Files repaired: 1, left alone: 0, failed: 0; drunk spots in all: 0.\n",
                   true},
        GuidedCase{"blind_with_guided_option", {"-i", "-g"}, blind,
                   "song.mp3: fixed 63 drunk spots.\n"
                   "Files repaired: 1, left alone: 0, failed: 0; drunk spots in all: 63.\n",
                   true}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kelbrin
