// The registry as clients see it: departures, takeovers, ordering and misbehaving peers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "Bus.h"
#include "Messages.h"
#include "RawPeer.h"
#include "Wire.h"

namespace testing_support {
namespace {

constexpr uid_t kNobody = 65534;

class Registry : public ::testing::Test {
  protected:
    Bus bus;

    // A raw connection to the daemon, for peers that break the rules.
    int connectRaw() {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, bus.socketPath().c_str(), sizeof(address.sun_path) - 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        return fd;
    }
};

TEST_F(Registry, KilledServiceLeavesTheRegistryAtOnce) {
    Process* stub = bus.startStub({"alpha", "beta"});
    ASSERT_NE(stub, nullptr);
    ASSERT_NE(bus.startStub({"gamma"}), nullptr);
    stub->signal(SIGKILL);
    ASSERT_TRUE(stub->wait());
    EXPECT_EQ(bus.ostrel({"check", "alpha"}), (RunResult{0, "Service alpha: not found\n", ""}));
    EXPECT_EQ(bus.ostrel({"list"}), (RunResult{0, listing({{"gamma", "corvane.IStub"}}), ""}));
}

TEST_F(Registry, ListingIsInCodeUnitOrder) {
    // U+FF21 sorts after U+00E9 and after every ASCII name; 'Z' before 'a'.
    ASSERT_NE(bus.startStub({"beta", "Zeta", "\xEF\xBC\xA1", "alpha"}), nullptr);
    ASSERT_NE(bus.startStub({"caf\xC3\xA9", "a"}), nullptr);
    EXPECT_EQ(bus.ostrel({"list"}).out, listing({{"Zeta", "corvane.IStub"},
                                                 {"a", "corvane.IStub"},
                                                 {"alpha", "corvane.IStub"},
                                                 {"beta", "corvane.IStub"},
                                                 {"caf?", "corvane.IStub"},
                                                 {"?", "corvane.IStub"}}));
}

TEST_F(Registry, SameUidTakesOverANameAndTheOldHolderKeepsTheRest) {
    ASSERT_NE(bus.startStub({"--token", "old.IToken", "shared", "own"}), nullptr);
    ASSERT_NE(bus.startStub({"--token", "new.IToken", "shared"}), nullptr);
    EXPECT_EQ(bus.ostrel({"list"}).out, listing({{"own", "old.IToken"}, {"shared", "new.IToken"}}));
}

TEST_F(Registry, AnotherUidCannotTakeANameOver) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a service as another uid";
    }
    ASSERT_NE(bus.startStub({"held"}), nullptr);
    Process& other = bus.spawnStub({"held"}, SpawnOptions{{}, kNobody});
    EXPECT_EQ(other.wait(), 1);
    EXPECT_EQ(other.readLine(std::chrono::milliseconds(0)), std::nullopt) << "no ready line";
    EXPECT_EQ(other.drainError(), "corvane-stub: cannot register held: Operation not permitted\n");

    // Root may take over a name that another uid holds.
    Process& nobody =
        bus.spawnStub({"--token", "nobody.IToken", "theirs"}, SpawnOptions{{}, kNobody});
    ASSERT_EQ(nobody.readLine(), "ready");
    ASSERT_NE(bus.startStub({"--token", "root.IToken", "theirs"}), nullptr);
    EXPECT_EQ(bus.ostrel({"list"}).out,
              listing({{"held", "corvane.IStub"}, {"theirs", "root.IToken"}}));
}

TEST_F(Registry, SilentAndHalfSpokenPeersDelayNobody) {
    ASSERT_NE(bus.startStub({"alpha"}), nullptr);
    int silent = connectRaw();
    int halfHeader = connectRaw();
    ASSERT_EQ(::write(halfHeader, "\x02\x00\x00", 3), 3);
    int halfPayload = connectRaw();
    // A lookup header that promises 40 bytes, followed by 4 of them.
    Bytes half = frame(corvane::wire::kLookup, corvane::wire::encodeLookup(corvane::String16("x")));
    half[4] = 40;
    half.resize(corvane::wire::kHeaderSize + 4);
    ASSERT_EQ(::write(halfPayload, half.data(), half.size()), static_cast<ssize_t>(half.size()));
    EXPECT_EQ(bus.ostrel({"list"}), (RunResult{0, listing({{"alpha", "corvane.IStub"}}), ""}));
    EXPECT_EQ(bus.ostrel({"check", "alpha"}), (RunResult{0, "Service alpha: found\n", ""}));
    for (int fd : {silent, halfHeader, halfPayload}) {
        ::close(fd);
    }
}

TEST_F(Registry, GarbageEndsOnlyItsOwnConnection) {
    ASSERT_NE(bus.startStub({"alpha"}), nullptr);
    int garbage = connectRaw();
    const char junk[] = "\xff\xff\xff\xff\xff\xff\xff\x7fnot a message at all";
    ASSERT_EQ(::write(garbage, junk, sizeof(junk)), static_cast<ssize_t>(sizeof(junk)));
    char byte;
    EXPECT_EQ(::read(garbage, &byte, 1), 0) << "the daemon hangs up on it";
    ::close(garbage);
    EXPECT_EQ(bus.ostrel({"check", "alpha"}), (RunResult{0, "Service alpha: found\n", ""}));
}

}  // namespace
}  // namespace testing_support
