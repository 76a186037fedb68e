// -f gives the new file what the replaced one had: mode, owner and group
// (where the caller may set them), ACL and extended attributes; with an
// owner it cannot keep, the mode without set-user-ID and set-group-ID.
#include "tests/program.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace kelbrin {
namespace {

using namespace testing_support;
namespace fs = std::filesystem;

constexpr uid_t user = 1000;  // the unprivileged caller, where the test can be one
constexpr gid_t user_group = 1000;

// What a command printed on standard output, or nullopt when it failed.
std::optional<std::string> output_of(const std::string& command)
{
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe)
        return std::nullopt;
    std::string text;
    std::array<char, 4096> buffer;
    for (std::size_t got; (got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0;)
        text.append(buffer.data(), got);
    return pclose(pipe) == 0 ? std::optional(text) : std::nullopt;
}

std::string quoted(const fs::path& path)
{
    std::string text(1, '\'');
    text += path.string();
    text += '\'';
    return text;
}

struct Attributes {
    mode_t mode = 0;
    uid_t owner = 0;
    gid_t group = 0;
    std::string acl;    // getfacl, without the header
    std::string xattrs; // getfattr, every namespace, without the file line
    bool operator==(const Attributes&) const = default;
};

Attributes attributes_of(const fs::path& path)
{
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    EXPECT_TRUE(S_ISREG(info.st_mode)) << path << " is not a regular file";
    Attributes a{.mode = static_cast<mode_t>(info.st_mode & 07777), .owner = info.st_uid, .group = info.st_gid,
                 .acl = "", .xattrs = ""};
    a.acl = output_of("getfacl --omit-header --absolute-names " + quoted(path)).value_or("?");
    a.xattrs = output_of("getfattr --dump --match=- --absolute-names " + quoted(path) + " | grep -v '^# file:'")
                   .value_or("");
    return a;
}

struct KeepCase {
    const char* name;
    bool as_user;       // run kelbrin as the unprivileged user
    mode_t mode;        // of the file to replace
    uid_t owner;
    gid_t group;
    bool acl_and_xattr; // give it an ACL entry and a user attribute
    bool through_link;  // the output is a symbolic link to it
    mode_t kept_mode;   // what the new file gets
    bool owner_kept;    // else the caller's user and group
};

void PrintTo(const KeepCase& c, std::ostream* out) { *out << c.name; }

class KeepAttributes : public testing::TestWithParam<KeepCase> {};

TEST_P(KeepAttributes, ForcedReplacementKeepsThem)
{
    const KeepCase& c = GetParam();
    const bool root = geteuid() == 0;
    if (!output_of("getfacl --version") || !output_of("getfattr --version") || !output_of("setfacl --version")) {
        GTEST_SKIP() << "getfacl, setfacl, getfattr needed (Debian: apt-get install acl attr)";
    }
    // Without root, only the caller's own files, run as itself.
    const bool as_self = !root && c.as_user && c.owner == user && !c.through_link;
    if (!root && !as_self) {
        GTEST_SKIP() << "needs root to set up files of other owners or to run as user " << user;
    }
    const uid_t caller = as_self ? geteuid() : c.as_user ? user : 0;
    const gid_t caller_group = as_self ? getegid() : c.as_user ? user_group : 0;
    const uid_t owner = as_self ? caller : c.owner;
    const gid_t group = as_self ? caller_group : c.group;
    std::vector<std::string> wrapper;
    if (c.as_user && root) {
        if (!output_of("setpriv --reuid=" + std::to_string(user) + " --regid=" + std::to_string(user_group) +
                       " --clear-groups true")) {
            GTEST_SKIP() << "setpriv cannot run a command as user " << user;
        }
        wrapper = {"setpriv", "--reuid=" + std::to_string(user), "--regid=" + std::to_string(user_group),
                   "--clear-groups"};
    }

    ScratchDir dir;
    fs::permissions(dir.path(), fs::perms::all);  // the user replaces files here too
    write_file(dir / "in", "new\r\ncontents\r\n");
    fs::permissions(dir / "in", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    const fs::path old_file = dir / (c.through_link ? "target" : "out");
    write_file(old_file, "old contents");
    if (root) {
        ASSERT_EQ(chown(old_file.c_str(), owner, group), 0);
    }
    ASSERT_EQ(chmod(old_file.c_str(), c.mode), 0);
    if (c.acl_and_xattr) {
        if (!output_of("setfacl -m u:1234:r,g:1234:rw " + quoted(old_file))) {
            GTEST_SKIP() << "no ACLs on the file system of " << dir.path();
        }
        if (!output_of("setfattr -n user.kelbrin-note -v 'keep me' " + quoted(old_file))) {
            GTEST_SKIP() << "no user extended attributes on the file system of " << dir.path();
        }
    }
    if (c.through_link)
        fs::create_symlink("target", dir / "out");
    const Attributes before = attributes_of(old_file);

    const Outcome outcome = run_kelbrin({.args = {"-q", "-f", "in", "out"}, .cwd = dir.path(), .wrapper = wrapper});
    ASSERT_EQ(outcome.exit_status, 0) << outcome.err;
    EXPECT_EQ(read_file(dir / "out"), "new\ncontents\n");
    const Attributes after = attributes_of(dir / "out");
    if (c.owner_kept) {
        EXPECT_EQ(after.owner, before.owner);
        EXPECT_EQ(after.group, before.group);
        EXPECT_EQ(after.acl, before.acl);
        EXPECT_EQ(after.xattrs, before.xattrs);
    } else {
        EXPECT_EQ(after.owner, caller);
        EXPECT_EQ(after.group, caller_group);
    }
    EXPECT_EQ(after.mode, c.kept_mode) << std::oct << after.mode;
    if (c.acl_and_xattr) {
        EXPECT_NE(after.acl.find("user:1234:r--"), std::string::npos) << after.acl;
        EXPECT_NE(after.xattrs.find("user.kelbrin-note=\"keep me\""), std::string::npos) << after.xattrs;
    }
    if (c.through_link) {
        EXPECT_EQ(read_file(dir / "target"), "old contents");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Force, KeepAttributes,
    testing::Values(
        // name, as user, mode, owner, group, ACL and xattr, through a link, mode after, owner kept
        KeepCase{"private_file_of_another_user", false, 0600, user, user_group, true, false, 0660, true},
        KeepCase{"set_user_id_kept_by_root", false, 04755, 0, 0, false, false, 04755, true},
        KeepCase{"set_group_id_kept_by_root", false, 02750, user, user_group, false, false, 02750, true},
        KeepCase{"through_a_symbolic_link", false, 0640, user, user_group, true, true, 0660, true},
        // A link to a set-user-ID program lends no privileges to new contents.
        KeepCase{"set_user_id_not_taken_through_a_link", false, 04755, 0, 0, false, true, 0755, true},
        KeepCase{"own_file_as_user", true, 0600, user, user_group, true, false, 0660, true},
        KeepCase{"own_read_only_file_as_user", true, 0400, user, user_group, false, false, 0400, true},
        KeepCase{"set_user_id_dropped_for_a_user", true, 04755, 0, 0, false, false, 0755, false},
        KeepCase{"set_group_id_dropped_for_a_user", true, 02775, 0, user_group, false, false, 0775, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace kelbrin
