// The folder-chain check: folders of chosen modes and owners, from "/" down to an entry.
#include "FolderChain.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace corvane {
namespace {

constexpr uid_t kStranger = 4321;

class FolderChain : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/ostrel-chain-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        base_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(base_); }

    // base/a/leaf, with a of the mode and owner given and leaf of its owner (none: no leaf).
    std::string make(mode_t mode, uid_t owner, std::optional<uid_t> leafOwner) {
        std::string folder = base_ + "/a";
        std::filesystem::remove_all(folder);
        EXPECT_EQ(::mkdir(folder.c_str(), 0700), 0);
        if (leafOwner) {
            std::ofstream(folder + "/leaf") << "x";
            EXPECT_EQ(::chown((folder + "/leaf").c_str(), *leafOwner, *leafOwner), 0);
        }
        EXPECT_EQ(::chown(folder.c_str(), owner, owner), 0);
        EXPECT_EQ(::chmod(folder.c_str(), mode), 0);
        return folder + "/leaf";
    }

    // The fault's folder and reason, or "trusted".
    static std::string verdict(const std::string& path, uid_t trusted) {
        ChainFault fault;
        UniqueFd folder = openTrustedFolder(path, trusted, &fault);
        return folder ? "trusted" : fault.folder + fault.reason;
    }

    std::string base_;
};

TEST_F(FolderChain, OwnersAndModesOfAFolderOnThePath) {
    const uid_t self = ::geteuid();
    struct Row {
        mode_t mode;
        uid_t owner;
        std::optional<uid_t> leafOwner;
        uid_t trusted;
        std::string verdict;  // after "base/a", or "trusted"
    };
    const std::vector<Row> rows = {
        {0755, self, self, self, "trusted"},
        {0711, self, self, self, "trusted"},
        {0777, self, self, self, " is writable by everyone (mode 0777)"},
        {01777, self, self, self, "trusted"},
        {01777, self, std::nullopt, self, "trusted"},
        {01777, self, kStranger, self,
         " is writable by everyone (mode 1777) and its entry leaf belongs to uid 4321"},
        {0755, kStranger, self, self, " belongs to uid 4321"},
        {01777, kStranger, self, self, " belongs to uid 4321"},
        {0755, kStranger, kStranger, kStranger, "trusted"},
        {01777, self, kStranger, kStranger, "trusted"},
    };
    for (const Row& row : rows) {
        bool needsRoot = row.owner != self || (row.leafOwner && *row.leafOwner != self);
        if (needsRoot && self != 0) {
            continue;  // only root can give files away
        }
        std::string path = make(row.mode, row.owner, row.leafOwner);
        std::string expected = row.verdict == "trusted" ? row.verdict : base_ + "/a" + row.verdict;
        EXPECT_EQ(verdict(path, row.trusted), expected) << std::oct << row.mode;
    }
}

TEST_F(FolderChain, SymlinksMissingFoldersAndFilesAreNotWalked) {
    std::ofstream(base_ + "/file") << "x";
    ASSERT_EQ(::symlink("/tmp", (base_ + "/link").c_str()), 0);
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"/link/leaf", "/link is a symbolic link, which is not followed"},
        {"/file/leaf", "/file is not a folder"},
        {"/missing/deeper/leaf", "/missing/deeper: No such file or directory"},
    };
    for (const auto& [below, reason] : rows) {
        EXPECT_EQ(verdict(base_ + below, ::geteuid()), base_ + reason);
    }
    EXPECT_EQ(verdict(base_ + "/./leaf", ::geteuid()), "trusted");
}

}  // namespace
}  // namespace corvane
