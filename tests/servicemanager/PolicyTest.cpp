// The registration policy: its file format, its diagnostics and the decisions it makes.
#include "Policy.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "Shared.h"

namespace corvane {
namespace {

using testing_support::kNobody;
using testing_support::kRootUid;
// Distinct ids, used where a uid and a gid must not be confused.
constexpr gid_t kNogroup = 65534;
constexpr uid_t kOther = 4321;
constexpr gid_t kOtherGroup = 4322;
const char* const kFile = "policy";

// Fails the test with the parser's diagnostic when the text is refused, and returns an empty
// Policy so the test can go on.
Policy parsed(const std::string& text) {
    std::string diagnostic;
    std::optional<Policy> policy = Policy::parse(text, kFile, &diagnostic);
    EXPECT_TRUE(policy) << diagnostic;
    return policy ? std::move(*policy) : Policy();
}

// Expects the text to be refused and returns the message, of the form "file:line: reason" with
// kFile as the file.
std::string diagnosticOf(const std::string& text) {
    std::string diagnostic;
    EXPECT_FALSE(Policy::parse(text, kFile, &diagnostic)) << text;
    return diagnostic;
}

// Wraps the name in String16, the form that allows compares.
bool allows(const Policy& policy, uid_t uid, gid_t gid, const char* name) {
    return policy.allows(uid, gid, String16(name));
}

// The name of an existing user and group, so that the tests need no particular system.
std::string userNameOf(uid_t uid) {
    passwd* entry = ::getpwuid(uid);
    return entry != nullptr ? entry->pw_name : "";
}
std::string groupNameOf(gid_t gid) {
    group* entry = ::getgrgid(gid);
    return entry != nullptr ? entry->gr_name : "";
}

// Comment lines, blank lines and lines of blanks parse to no rules; with none, root may still
// register anything while nobody else may, and a default Policy refuses too.
TEST(Policy, RootMayRegisterAnythingAndNobodyElseWithoutARule) {
    Policy empty = parsed("# nobody but root\n\n   \n\t# indented comment\n");
    EXPECT_TRUE(allows(empty, kRootUid, kNogroup, "any.name"));
    EXPECT_FALSE(allows(empty, kNobody, kNogroup, "any.name"));
    EXPECT_FALSE(allows(Policy(), kOther, kOtherGroup, "x"));
}

// WHO may be a uid, a user name, @gid, @group name or '*'; a uid rule is matched only against the
// caller's uid, and a group rule only against its gid.
TEST(Policy, WhoMatchesUidNameGroupOrAnyone) {
    std::string user = userNameOf(kNobody);
    std::string group = groupNameOf(kNogroup);
    if (user.empty() || group.empty()) {
        GTEST_SKIP() << "this system has no user " << kNobody << " or no group " << kNogroup;
    }
    Policy policy = parsed("allow " + std::to_string(kOther) + " by.uid\n" + "allow " + user +
                           " by.user\n" + "allow @" + std::to_string(kOtherGroup) + " by.gid\n" +
                           "allow @" + group + " by.group\n" + "allow * by.anyone\n");
    EXPECT_TRUE(allows(policy, kOther, kOtherGroup, "by.uid"));
    // Here the caller's gid equals the rule's uid, and that must not match.
    EXPECT_FALSE(allows(policy, kNobody, kOther, "by.uid")) << "a gid equal to the uid";
    EXPECT_TRUE(allows(policy, kNobody, kOtherGroup, "by.user"));
    EXPECT_FALSE(allows(policy, kOther, kNogroup, "by.user"));
    EXPECT_TRUE(allows(policy, kNobody, kOtherGroup, "by.gid"));
    EXPECT_FALSE(allows(policy, kOtherGroup, kNogroup, "by.gid")) << "a uid equal to the gid";
    EXPECT_TRUE(allows(policy, kOther, kNogroup, "by.group"));
    EXPECT_FALSE(allows(policy, kNobody, kOtherGroup, "by.group"));
    EXPECT_TRUE(allows(policy, kOther, kOtherGroup, "by.anyone"));
    EXPECT_FALSE(allows(policy, kOther, kOtherGroup, "by.nobody"));
}

// NAME is exact, a prefix ending in '*', or '*' alone; "media.*" matches "media." and longer names
// but not "media" or "mediaplayer", and "exact" matches neither a longer nor a shorter name.
TEST(Policy, NameIsExactPrefixOrEverything) {
    Policy policy = parsed("allow 1 media.*\nallow 1 exact\nallow 2 *\n");
    EXPECT_TRUE(allows(policy, 1, 1, "media.player"));
    EXPECT_TRUE(allows(policy, 1, 1, "media.")) << "the prefix alone is a name that starts so";
    EXPECT_FALSE(allows(policy, 1, 1, "media"));
    EXPECT_FALSE(allows(policy, 1, 1, "mediaplayer"));
    EXPECT_TRUE(allows(policy, 1, 1, "exact"));
    EXPECT_FALSE(allows(policy, 1, 1, "exactly"));
    EXPECT_FALSE(allows(policy, 1, 1, "exac"));
    EXPECT_TRUE(allows(policy, 2, 2, "anything at all"));
    // Names compare as code units, so a prefix may end inside a multi-byte character's text.
    Policy unicode = parsed("allow 3 caf\xC3\xA9.*\n");
    EXPECT_TRUE(allows(unicode, 3, 3, "caf\xC3\xA9.x"));
    EXPECT_FALSE(allows(unicode, 3, 3, "cafe.x"));
}

// Spaces and tabs separate the fields and may lead or trail, and a last line without '\n' still
// counts; a '\r' stays part of the name and makes it invalid.
TEST(Policy, FieldsMaySitBetweenSpacesAndTabs) {
    Policy policy = parsed("\t allow \t 7\t\tspaced.name   ");
    EXPECT_TRUE(allows(policy, 7, 7, "spaced.name")) << "no line end after the last line";
    EXPECT_EQ(diagnosticOf("allow 7 name\r\n"), "policy:1: 'name\r' is not a valid service name")
        << "a carriage return is no blank";
}

TEST(Policy, MalformedLinesAreNamedWithTheirReason) {
    // Line numbers count every line, comments and blanks included, as the second and last cases
    // show. The keyword is case-sensitive; 4294967295 is refused though it fits 32 bits; '*' may
    // appear once, and only at the end; 0x7F and 0x01 are not name characters; 256 characters is
    // too long, exact or as a prefix before '*'; a C3 lead without its continuation is invalid
    // UTF-8; a NUL anywhere, even in a comment, is refused with its line. The explicit lengths
    // keep each NUL inside its string.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"deny * x\n", "policy:1: unknown rule 'deny'; expected 'allow WHO NAME'"},
        {"# one\n\nallow *\n", "policy:3: expected 'allow WHO NAME'"},
        {"allow * a b\n", "policy:1: expected 'allow WHO NAME'"},
        {"allow\n", "policy:1: expected 'allow WHO NAME'"},
        {"Allow * x\n", "policy:1: unknown rule 'Allow'; expected 'allow WHO NAME'"},
        {"allow no-such-user-here x\n", "policy:1: unknown user 'no-such-user-here'"},
        {"allow @no-such-group-here x\n", "policy:1: unknown group 'no-such-group-here'"},
        {"allow @ x\n", "policy:1: empty group name"},
        {"allow 4294967295 x\n", "policy:1: uid 4294967295 is out of range"},
        {"allow 99999999999 x\n", "policy:1: uid 99999999999 is out of range"},
        {"allow @4294967295 x\n", "policy:1: gid 4294967295 is out of range"},
        {"allow * a*b\n", "policy:1: 'a*b': '*' may only end a name"},
        {"allow * **\n", "policy:1: '**': '*' may only end a name"},
        {"allow * a\x7f\n", "policy:1: 'a\x7f' is not a valid service name"},
        {"allow * \x01*\n", "policy:1: '\x01*' is not a valid service name"},
        {"allow * " + std::string(256, 'n') + "\n",
         "policy:1: '" + std::string(256, 'n') + "' is not a valid service name"},
        {"allow * " + std::string(256, 'p') + "*\n",
         "policy:1: '" + std::string(256, 'p') + "*' is not a valid service name"},
        {"allow * bad\xC3.name\n", "policy:1: the name is not valid UTF-8"},
        {std::string("allow * a\0b\n", 12), "policy:1: the line holds a NUL byte"},
        {std::string("allow * a\n# \0\nallow * *\n", 23), "policy:2: the line holds a NUL byte"},
        {"allow * ok\nallow * ok2\n\n#\nallow x\n", "policy:5: expected 'allow WHO NAME'"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(diagnosticOf(text), expected);
    }
}

// 255 characters is the longest name, exact or as a prefix before '*', one short of the refused
// 256.
TEST(Policy, LongestNamesAreAllowed) {
    std::string longest(255, 'n');
    Policy policy = parsed("allow 5 " + longest + "\nallow 5 " + std::string(255, 'p') + "*\n");
    EXPECT_TRUE(allows(policy, 5, 5, longest.c_str()));
    EXPECT_TRUE(allows(policy, 5, 5, std::string(255, 'p').c_str()));
}

// Gives each test a fresh folder from mkdtemp, removed with its contents in TearDown.
class PolicyFile : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/ostrel-policy-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // Truncates any earlier file and sets the mode explicitly, so the permissions don't depend on
    // the umask; the temporary stream is closed at the end of its statement, before chmod runs.
    std::string write(const std::string& text, mode_t mode) {
        std::string path = folder_ + "/policy";
        std::ofstream(path, std::ios::trunc) << text;
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }

    std::string folder_;
};

TEST_F(PolicyFile, LoadsARegularFile) {
    std::string path = write("allow 9 nine.*\n", 0644);
    std::string diagnostic;
    std::optional<Policy> policy = Policy::load(path, &diagnostic);
    ASSERT_TRUE(policy) << diagnostic;
    EXPECT_TRUE(allows(*policy, 9, 9, "nine.x"));
    EXPECT_FALSE(allows(*policy, 9, 9, "ten.x"));
}

// When loaded from disk, the diagnostic names the path in place of a file label, with the line of
// the bad rule.
TEST_F(PolicyFile, ErrorsNameTheFile) {
    std::string path = write("allow 9 nine\nnonsense\n", 0600);
    std::string diagnostic;
    EXPECT_FALSE(Policy::load(path, &diagnostic));
    EXPECT_EQ(diagnostic, path + ":2: unknown rule 'nonsense'; expected 'allow WHO NAME'");
}

TEST_F(PolicyFile, FileLevelProblemsAreLineZero) {
    std::string diagnostic;
    EXPECT_FALSE(Policy::load(folder_ + "/missing", &diagnostic));
    // The reason for the missing file is the system's text for ENOENT.
    EXPECT_EQ(diagnostic, folder_ + "/missing:0: No such file or directory");

    EXPECT_FALSE(Policy::load(folder_, &diagnostic));
    EXPECT_EQ(diagnostic, folder_ + ":0: not a regular file");

    std::string path = write("allow * x\n", 0666);
    EXPECT_FALSE(Policy::load(path, &diagnostic));
    EXPECT_EQ(diagnostic, path +
                              ":0: other users could change it: it is writable by everyone "
                              "(mode 0666)");
    // Group-writable is refused too; the gid in the message comes from stat, since the group a new
    // file gets depends on the system.
    ASSERT_EQ(::chmod(path.c_str(), 0664), 0);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_FALSE(Policy::load(path, &diagnostic));
    EXPECT_EQ(diagnostic, path + ":0: other users could change it: it is writable by group " +
                              std::to_string(info.st_gid) + " (mode 0664)");

    // kMaxFileBytes of '#' plus a newline is one byte over the limit, which the message shows as
    // 1048576; without the newline the file is exactly at the limit and loads.
    path = write(std::string(Policy::kMaxFileBytes, '#') + "\n", 0644);
    EXPECT_FALSE(Policy::load(path, &diagnostic));
    EXPECT_EQ(diagnostic, path + ":0: longer than 1048576 bytes");
    path = write(std::string(Policy::kMaxFileBytes, '#'), 0644);
    EXPECT_TRUE(Policy::load(path, &diagnostic)) << "exactly the largest size";
}

// Only root can hand the file to kNobody; even with mode 0644, a file owned by another uid is
// refused.
TEST_F(PolicyFile, AFileOfAnotherUserIsRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the file to another uid";
    }
    std::string path = write("allow * x\n", 0644);
    ASSERT_EQ(::chown(path.c_str(), kNobody, kNogroup), 0);
    std::string diagnostic;
    EXPECT_FALSE(Policy::load(path, &diagnostic));
    EXPECT_EQ(diagnostic, path + ":0: other users could change it: it belongs to uid 65534");
}

}  // namespace
}  // namespace corvane
