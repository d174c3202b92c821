// The folder-chain check on base/a/leaf, with a of chosen modes and owners.
#include "transport/FolderChain.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace corvane {
namespace {

constexpr uid_t kStranger = 4321;

TEST(FolderChain, EachFolderIsRootsOrTheUidsAndOnlyStickyOnesAreOpen) {
    char base[] = "/tmp/ostrel-chain-XXXXXX";
    ASSERT_NE(::mkdtemp(base), nullptr);
    const std::string a = std::string(base) + "/a";
    const uid_t self = ::geteuid();
    struct Row {
        mode_t mode;
        uid_t owner;
        uid_t leafOwner;
        uid_t trusted;
        std::string fault;  // after a; empty when trusted
    };
    for (const Row& row : std::vector<Row>{
             {0711, self, self, self, ""},
             {0777, self, self, self, " is writable by everyone (mode 0777)"},
             {01777, self, self, self, ""},
             {01777, self, kStranger, self,
              " is writable by everyone (mode 1777) and its entry leaf belongs to uid 4321"},
             {01777, kStranger, self, self, " belongs to uid 4321"},
             {0755, kStranger, kStranger, kStranger, ""}}) {
        if ((row.owner != self || row.leafOwner != self) && self != 0) {
            continue;  // only root can give files away
        }
        std::filesystem::remove_all(a);
        ASSERT_TRUE(std::filesystem::create_directory(a) && std::ofstream(a + "/leaf"));
        ASSERT_EQ(::chown((a + "/leaf").c_str(), row.leafOwner, row.leafOwner) |
                      ::chown(a.c_str(), row.owner, row.owner) | ::chmod(a.c_str(), row.mode),
                  0);
        ChainFault fault;
        std::string verdict =
            openTrustedFolder(a + "/leaf", row.trusted, &fault) ? "" : fault.folder + fault.reason;
        EXPECT_EQ(verdict, row.fault.empty() ? "" : a + row.fault) << std::oct << row.mode;
    }
    // A symlink on the way is not followed.
    std::filesystem::remove_all(a);
    std::filesystem::create_directory_symlink("/tmp", a);
    ChainFault fault;
    EXPECT_FALSE(openTrustedFolder(a + "/leaf", self, &fault));
    EXPECT_EQ(fault.folder + fault.reason, a + " is a symbolic link, which is not followed");
    std::filesystem::remove_all(base);
}

}  // namespace
}  // namespace corvane
