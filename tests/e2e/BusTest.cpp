// The platform programs: the daemon's lifecycle and the stub's registration failures.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "Bus.h"

namespace testing_support {
namespace {

// Uses lstat so the path itself counts even when it is a socket or a symlink that points nowhere,
// and no link is followed.
bool exists(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Google Test builds a new fixture for each test, so each test gets its own Bus. The tests stop
// and restart the service manager through that Bus.
class Platform : public ::testing::Test {
  protected:
    Bus bus;
};

TEST_F(Platform, ServiceManagerMakesAWorldWritableSocketAndRemovesItOnStop) {
    struct stat info {};
    // The mode masked with 0777 must be exactly 0666: everyone may read and write the socket, and
    // it has no execute bits.
    ASSERT_EQ(::stat(bus.socketPath().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0666u);
    // Exit status 0 means the daemon handled the signal and shut down by itself. Removing its
    // socket is part of that shutdown, so the path must be gone. The restart then repeats the
    // check with SIGINT.
    EXPECT_EQ(bus.stopServiceManager(SIGTERM), 0);
    EXPECT_FALSE(exists(bus.socketPath()));
    ASSERT_TRUE(bus.startServiceManager());
    EXPECT_EQ(bus.stopServiceManager(SIGINT), 0);
    EXPECT_FALSE(exists(bus.socketPath()));
}

// Only the default folder is ever made; any other missing folder is more likely a mistake.
TEST_F(Platform, ServiceManagerCreatesNoOtherFolder) {
    // One folder is missing below the test's own existing folder; the other is missing from the
    // root. Neither may be created.
    for (const std::string& folder : {bus.folder() + "/a/b", std::string("/nonexistent/dir")}) {
        EXPECT_EQ(run({kServiceManager, "--socket", folder + "/servicemanager"}),
                  (RunResult{1, "",
                             "corvane-servicemanager: socket folder " + folder +
                                 ": No such file or directory\n"}));
        EXPECT_FALSE(exists(folder));
    }
}

TEST_F(Platform, SecondServiceManagerOnALiveSocketRefuses) {
    // Pointed at a socket that another manager is serving, the second manager exits with 1 instead
    // of taking over the path.
    RunResult second = run({kServiceManager, "--socket", bus.socketPath()});
    EXPECT_EQ(second, (RunResult{1, "",
                                 "corvane-servicemanager: another service manager is running at " +
                                     bus.socketPath() + "\n"}));
    EXPECT_EQ(bus.ostrel({"list"}).status, 0) << "the first one still serves";
}

TEST_F(Platform, StaleSocketIsReplacedButOtherFilesAreNot) {
    // SIGKILL gives the daemon no chance to clean up. The wait status is 128 + 9 = 137, and the
    // socket file is left behind with nobody listening on it.
    ASSERT_EQ(bus.stopServiceManager(SIGKILL), 128 + SIGKILL);
    ASSERT_TRUE(exists(bus.socketPath()));
    ASSERT_TRUE(bus.startServiceManager());
    EXPECT_EQ(bus.ostrel({"list"}), (RunResult{0, "Found 0 services:\n", ""}));

    std::string file = bus.folder() + "/plain";
    std::ofstream(file) << "keep me";
    // A regular file at the socket path is refused with exit 1 and stays in place.
    RunResult refused = run({kServiceManager, "--socket", file});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "corvane-servicemanager: " + file + " exists and is not a socket\n");
    EXPECT_TRUE(exists(file));
}

TEST_F(Platform, ServiceManagerRejectsBadArguments) {
    // The 200-character name makes the path longer than a Unix socket address can hold.
    RunResult tooLong =
        run({kServiceManager, "--socket", bus.folder() + "/" + std::string(200, 's')});
    EXPECT_EQ(tooLong.status, 1);
    EXPECT_NE(tooLong.err.find("socket path is empty or too long"), std::string::npos) << tooLong;
    // An unknown option exits with 2, apart from the 1 used for failures at run time.
    EXPECT_EQ(run({kServiceManager, "--bogus"}).status, 2);
}

TEST_F(Platform, StubWithoutAServiceManagerFailsWithoutReady) {
    // With the daemon stopped its socket is removed, so the stub's connect fails with ENOENT.
    ASSERT_EQ(bus.stopServiceManager(SIGTERM), 0);
    RunResult stub = run({kStub, "alpha"}, bus.options());
    EXPECT_EQ(stub.status, 1);
    EXPECT_EQ(stub.out, "");
    EXPECT_EQ(stub.err, "corvane-stub: cannot reach the service manager at " + bus.socketPath() +
                            ": No such file or directory\n");
}

TEST_F(Platform, StubRefusesNamesTheRegistryRefuses) {
    // The names are: empty, 256 characters, one with a tab and one with DEL. The check after the
    // loop shows that 255 characters still pass.
    for (const std::string& name :
         {std::string(""), std::string(256, 'n'), std::string("a\tb"), std::string("del\x7f")}) {
        // The valid name comes first, yet one bad name makes the whole stub exit with 1 and print
        // nothing on stdout.
        RunResult stub = run({kStub, "good", name}, bus.options());
        EXPECT_EQ(stub.status, 1) << stub;
        EXPECT_EQ(stub.out, "");
        EXPECT_EQ(stub.err, "corvane-stub: cannot register " + name + ": Invalid argument\n");
    }
    EXPECT_NE(bus.startStub({std::string(255, 'n')}), nullptr) << "the longest name fits";
}

TEST_F(Platform, StubRefusesDelaysItCannotKeep) {
    // The last value is above 2^64 − 1, so it overflows even a 64-bit parse.
    for (const char* delay : {"-1", "60001", "5x", "", "99999999999999999999"}) {
        RunResult stub = run({kStub, "--delay", delay, "alpha"}, bus.options());
        // A bad delay is a usage error: exit 2, with the usage text after the message.
        EXPECT_EQ(stub.status, 2) << delay;
        EXPECT_TRUE(stub.err.starts_with("corvane-stub: invalid delay '" + std::string(delay) +
                                         "'\nusage: corvane-stub"))
            << stub;
    }
    RunResult bare = run({kStub, "--delay"}, bus.options());
    EXPECT_EQ(bare.status, 2);
    EXPECT_TRUE(bare.err.starts_with("corvane-stub: option '--delay' needs a value\n")) << bare;
    // The empty listing shows that none of the refused stubs registered alpha.
    EXPECT_EQ(bus.ostrel({"list"}), (RunResult{0, "Found 0 services:\n", ""}));
}

TEST_F(Platform, StubStopsCleanlyOnSignals) {
    Process* stub = bus.startStub({"alpha"});
    ASSERT_NE(stub, nullptr);
    stub->signal(SIGTERM);
    // A wait result of 0 means the stub exits cleanly on the signal; the same is checked for
    // SIGINT below.
    EXPECT_EQ(stub->wait(), 0);
    Process* other = bus.startStub({"beta"});
    ASSERT_NE(other, nullptr);
    other->signal(SIGINT);
    EXPECT_EQ(other->wait(), 0);
    // Both names have left the registry once their processes ended.
    EXPECT_EQ(bus.ostrel({"list"}), (RunResult{0, "Found 0 services:\n", ""}));
}

}  // namespace
}  // namespace testing_support
