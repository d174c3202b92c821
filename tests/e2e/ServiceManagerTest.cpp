// The registry as clients see it: departures, takeovers, ordering and misbehaving peers; lookups
// that hand over one connection per holder.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "Bus.h"
#include "Echo.h"
#include "RawPeer.h"
#include "Shared.h"
#include "wire/Messages.h"
#include "wire/Wire.h"

namespace testing_support {
namespace {

// Each test gets its own bus, with its own manager and socket.
class Registry : public ::testing::Test {
  protected:
    Bus bus;

    // A raw connection to the daemon, for peers that break the rules.
    int connectRaw() {
        // SOCK_CLOEXEC keeps the descriptor out of stubs the bus spawns later. EXPECT rather than
        // ASSERT is used because the function returns a value; a failed connect is still recorded.
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // sun_path was zeroed and the copy stops one byte short of it, so the path is always
        // terminated, though a path that is too long is cut.
        std::strncpy(address.sun_path, bus.socketPath().c_str(), sizeof(address.sun_path) - 1);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        return fd;
    }
};

// SIGKILL gives the stub no chance to unregister. The manager must notice the closed connection
// and drop both of its names, while gamma from the other stub stays.
TEST_F(Registry, KilledServiceLeavesTheRegistryAtOnce) {
    Process* stub = bus.startStub({"alpha", "beta"});
    ASSERT_NE(stub, nullptr);
    ASSERT_NE(bus.startStub({"gamma"}), nullptr);
    // A missing name is not an error for the check command: it still exits 0.
    stub->signal(SIGKILL);
    ASSERT_TRUE(stub->wait());
    EXPECT_EQ(bus.ostrel({"check", "alpha"}), (RunResult{0, "Service alpha: not found\n", ""}));
    EXPECT_EQ(bus.ostrel({"list"}), (RunResult{0, listing({{"gamma", kStubToken}}), ""}));
}

TEST_F(Registry, ListingIsInCodeUnitOrder) {
    // U+FF21 sorts after U+00E9 and after every ASCII name; 'Z' before 'a'.
    ASSERT_NE(bus.startStub({"beta", "Zeta", "\xEF\xBC\xA1", "alpha"}), nullptr);
    // Names from two stubs merge into one sorted list. The listing prints each non-ASCII name
    // character as "?", so only their positions show the order.
    ASSERT_NE(bus.startStub({"caf\xC3\xA9", "a"}), nullptr);
    EXPECT_EQ(bus.ostrel({"list"}).out, listing({{"Zeta", kStubToken},
                                                 {"a", kStubToken},
                                                 {"alpha", kStubToken},
                                                 {"beta", kStubToken},
                                                 {"caf?", kStubToken},
                                                 {"?", kStubToken}}));
}

TEST_F(Registry, SameUidTakesOverANameAndTheOldHolderKeepsTheRest) {
    // The second stub, with the same uid, takes over "shared" with its own token. The first keeps
    // "own", so a takeover moves only the name asked for.
    ASSERT_NE(bus.startStub({"--token", "old.IToken", "shared", "own"}), nullptr);
    ASSERT_NE(bus.startStub({"--token", "new.IToken", "shared"}), nullptr);
    EXPECT_EQ(bus.ostrel({"list"}).out, listing({{"own", "old.IToken"}, {"shared", "new.IToken"}}));
}

TEST_F(Registry, AnotherUidCannotTakeANameOver) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to run a service as another uid";
    }
    ASSERT_NE(bus.startStub({"held"}), nullptr);
    // Running as nobody, the stub exits 1 before printing "ready". A 0 ms readLine checks only
    // what is already buffered.
    Process& other = bus.spawnStub({"held"}, SpawnOptions{{}, kNobody});
    EXPECT_EQ(other.wait(), 1);
    EXPECT_EQ(other.readLine(std::chrono::milliseconds(0)), std::nullopt) << "no ready line";
    EXPECT_EQ(other.drainError(), "corvane-stub: cannot register held: Operation not permitted\n");

    // Root may take over a name that another uid holds.
    Process& nobody =
        bus.spawnStub({"--token", "nobody.IToken", "theirs"}, SpawnOptions{{}, kNobody});
    ASSERT_EQ(nobody.readLine(), "ready");
    ASSERT_NE(bus.startStub({"--token", "root.IToken", "theirs"}), nullptr);
    EXPECT_EQ(bus.ostrel({"list"}).out, listing({{"held", kStubToken}, {"theirs", "root.IToken"}}));
}

// Three connections stay open in different states: nothing sent, three header bytes, and a full
// header with a short payload. A manager that blocked on any of them would stall the list and
// check commands.
TEST_F(Registry, SilentAndHalfSpokenPeersDelayNobody) {
    ASSERT_NE(bus.startStub({"alpha"}), nullptr);
    int silent = connectRaw();
    int halfHeader = connectRaw();
    ASSERT_EQ(::write(halfHeader, "\x02\x00\x00", 3), 3);
    int halfPayload = connectRaw();
    // A lookup header that promises 40 bytes, followed by 4 of them.
    Bytes half = frame(corvane::wire::kLookup, corvane::wire::encodeLookup(corvane::String16("x")));
    // Cutting the frame to the header plus 4 payload bytes leaves the promised payload unfinished.
    half[4] = 40;
    half.resize(corvane::wire::kHeaderSize + 4);
    ASSERT_EQ(::write(halfPayload, half.data(), half.size()), static_cast<ssize_t>(half.size()));
    EXPECT_EQ(bus.ostrel({"list"}), (RunResult{0, listing({{"alpha", kStubToken}}), ""}));
    EXPECT_EQ(bus.ostrel({"check", "alpha"}), (RunResult{0, "Service alpha: found\n", ""}));
    // The descriptors are closed only after the checks, so the partial messages are pending
    // throughout.
    for (int fd : {silent, halfHeader, halfPayload}) {
        ::close(fd);
    }
}

TEST_F(Registry, GarbageEndsOnlyItsOwnConnection) {
    ASSERT_NE(bus.startStub({"alpha"}), nullptr);
    int garbage = connectRaw();
    // sizeof includes the trailing NUL, so that byte is sent too. The manager closes this
    // connection, and read returning 0 is end of file.
    const char junk[] = "\xff\xff\xff\xff\xff\xff\xff\x7fnot a message at all";
    ASSERT_EQ(::write(garbage, junk, sizeof(junk)), static_cast<ssize_t>(sizeof(junk)));
    char byte;
    EXPECT_EQ(::read(garbage, &byte, 1), 0) << "the daemon hangs up on it";
    ::close(garbage);
    EXPECT_EQ(bus.ostrel({"check", "alpha"}), (RunResult{0, "Service alpha: found\n", ""}));
}

class Lookups : public ::testing::Test {
  protected:
    // The next byte that arrives on fd, or -1 when none comes.
    static int readByte(int fd) {
        pollfd pfd{fd, POLLIN, 0};
        unsigned char byte = 0;
        if (::poll(&pfd, 1, static_cast<int>(kReplyWait.count())) != 1 ||
            ::read(fd, &byte, 1) != 1) {
            return -1;
        }
        return byte;
    }

    // The manager tells a holder who is connecting to it. The client RawPeer lives in this test
    // process, so its uid, gid and pid are expected.
    static void expectConnectFromUs(RawPeer& holder) {
        std::optional<RawMessage> connect = holder.receive(kReplyWait);
        ASSERT_TRUE(connect.has_value());
        ASSERT_EQ(connect->header.type, corvane::wire::kConnect);
        std::optional<corvane::Caller> caller = corvane::wire::decodeConnect(connect->payload);
        ASSERT_TRUE(caller.has_value());
        EXPECT_EQ(caller->uid, ::getuid());
        EXPECT_EQ(caller->gid, ::getgid());
        EXPECT_EQ(caller->pid, ::getpid());
    }

    Bus bus;
};

// The holder registers two objects, 5 and 6, on one connection, so both names share one host.
TEST_F(Lookups, OneConnectionPerHolderUnlessAskedFreshAndAnswersInOrder) {
    RawPeer holder(bus.socketPath());
    ASSERT_EQ(registerName(holder, "one", 5), 0);
    ASSERT_EQ(registerName(holder, "two", 6), 0);
    RawPeer client(bus.socketPath());
    Bytes requests;
    // All five lookups go out in one write, and the answers must come back in request order.
    // "bad\tname" contains a tab and is malformed.
    for (const Bytes& request : {lookupRequest("one"), lookupRequest("two"),
                                 lookupRequest("two", corvane::wire::kLookupFresh),
                                 lookupRequest("missing"), lookupRequest("bad\tname")}) {
        requests.insert(requests.end(), request.begin(), request.end());
    }
    ASSERT_TRUE(client.send(requests));

    std::optional<corvane::wire::LookupAnswer> first = readLookupAnswer(client);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->status, 0);
    EXPECT_EQ(first->objectId, 5);
    EXPECT_TRUE(first->hasConnection);
    std::optional<corvane::wire::LookupAnswer> second = readLookupAnswer(client);
    ASSERT_TRUE(second.has_value());
    // Same host and object 6, but no new connection, because the client already has one to this
    // holder from the first answer.
    EXPECT_EQ(std::tuple(second->status, second->host, second->objectId, second->hasConnection),
              std::tuple(0, first->host, 6, false))
        << "the client already has a connection to that holder";
    std::optional<corvane::wire::LookupAnswer> fresh = readLookupAnswer(client);
    ASSERT_TRUE(fresh.has_value());
    // kLookupFresh asks for a connection anyway, even though one to this holder exists.
    EXPECT_EQ(std::tuple(fresh->status, fresh->host, fresh->objectId, fresh->hasConnection),
              std::tuple(0, first->host, 6, true));
    std::optional<corvane::wire::LookupAnswer> missing = readLookupAnswer(client);
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(std::tuple(missing->status, missing->hasConnection), std::tuple(-ENOENT, false));
    std::optional<corvane::wire::LookupAnswer> malformed = readLookupAnswer(client);
    ASSERT_TRUE(malformed.has_value());
    EXPECT_EQ(malformed->status, -EINVAL);

    // One descriptor arrives for each answer that has a connection, in answer order; the third
    // takeFd finds none. The holder likewise gets one connect message and one descriptor per
    // connection.
    corvane::UniqueFd firstEnd = client.takeFd();
    corvane::UniqueFd freshEnd = client.takeFd();
    ASSERT_TRUE(firstEnd && freshEnd);
    EXPECT_FALSE(client.takeFd()) << "no descriptor without a connection";
    expectConnectFromUs(holder);
    expectConnectFromUs(holder);
    corvane::UniqueFd holderFirstEnd = holder.takeFd();
    corvane::UniqueFd holderFreshEnd = holder.takeFd();
    ASSERT_TRUE(holderFirstEnd && holderFreshEnd);
    // Writing in the opposite order and reading each holder end shows that the ends pair up in the
    // order they arrived on both sides.
    ASSERT_EQ(::write(freshEnd.get(), "f", 1), 1);
    ASSERT_EQ(::write(firstEnd.get(), "1", 1), 1);
    EXPECT_EQ(readByte(holderFirstEnd.get()), '1');
    EXPECT_EQ(readByte(holderFreshEnd.get()), 'f');
}

TEST_F(Lookups, ANewHolderIsANewHostAndAHolderMayLookItselfUp) {
    RawPeer client(bus.socketPath());
    corvane::wire::HostKey before = 0;
    {
        RawPeer holder(bus.socketPath());
        ASSERT_EQ(registerName(holder, "svc", 1), 0);
        ASSERT_TRUE(client.send(lookupRequest("svc")));
        std::optional<corvane::wire::LookupAnswer> answer = readLookupAnswer(client);
        ASSERT_TRUE(answer.has_value());
        ASSERT_TRUE(answer->hasConnection);
        before = answer->host;
    }
    RawPeer holder(bus.socketPath());
    ASSERT_EQ(registerName(holder, "svc", 2), 0) << "the old holder is gone";
    ASSERT_TRUE(client.send(lookupRequest("svc")));
    std::optional<corvane::wire::LookupAnswer> answer = readLookupAnswer(client);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(std::tuple(answer->status, answer->objectId, answer->hasConnection),
              std::tuple(0, 2, true));
    EXPECT_NE(answer->host, before) << "hosts are never renamed within one run";
    expectConnectFromUs(holder);
    // The client's end is not used further. Taking it keeps it from being mistaken for the
    // descriptor of the self-lookup below.
    holder.takeFd();

    // A holder looking itself up first gets the connect message as holder, then the answer as
    // client.
    ASSERT_TRUE(holder.send(lookupRequest("svc")));
    expectConnectFromUs(holder);
    std::optional<corvane::wire::LookupAnswer> own = readLookupAnswer(holder);
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(std::tuple(own->status, own->host, own->hasConnection),
              std::tuple(0, answer->host, true));
    // The served end came with the connect message and the calling end with the answer, so they
    // are taken in that order. A byte written on one comes out of the other.
    corvane::UniqueFd served = holder.takeFd();
    corvane::UniqueFd calling = holder.takeFd();
    ASSERT_TRUE(served && calling);
    ASSERT_EQ(::write(calling.get(), "s", 1), 1);
    EXPECT_EQ(readByte(served.get()), 's');
}

}  // namespace
}  // namespace testing_support
