// Every limit just below, at and just above it: names, connections, descriptors and bytes per
// uid, and the parcel size.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "Bus.h"
#include "Echo.h"
#include "ProcStats.h"
#include "RawPeer.h"
#include "Shared.h"
#include "corvane/ServiceHost.h"
#include "corvane/ServiceManager.h"
#include "wire/Wire.h"

namespace testing_support {
namespace {

using namespace corvane;

class Limits : public ::testing::Test {
  protected:
    void SetUp() override { bus.makeDefault(); }

    Bus bus;
};

// The documented defaults for a uid other than root.
constexpr size_t kUserConnections = 256;
constexpr size_t kUserNames = 4096;
// "n", any size_t in decimal and the NUL: a numbered name is never cut short.
constexpr size_t kNumberedNameSize = 24;

// Names are bounded per uid, not per connection: root's one host may hold more names than a
// page of the listing carries, and they are listed whole. Another uid fills its share with
// names long enough to take several pages (4,096 of 207 units: about 1.7 MB).
TEST_F(Limits, ManyNamesOnOneConnection) {
    constexpr size_t kRootNames = 70000;
    constexpr size_t kUserNameLength = 200;
    const bool root = ::geteuid() == 0;
    const size_t count = root ? kRootNames : kUserNames;
    const std::string padding(root ? 0 : kUserNameLength, 'x');
    auto nameOf = [&padding](size_t i) {
        char number[kNumberedNameSize];
        std::snprintf(number, sizeof(number), "n%06zu", i);
        return String16((number + padding).c_str());
    };
    ServiceHost host;
    ASSERT_EQ(host.connect(), 0);
    sp<ServiceObject> object = makeStrong<ServiceObject>(String16("many.IThing"));
    for (size_t i = 0; i < count; ++i) {
        ASSERT_EQ(host.addService(nameOf(i), object), 0) << i;
    }
    EXPECT_EQ(host.addService(nameOf(0), object), 0) << "re-registering is no new name";

    sp<ServiceManager> manager = defaultServiceManager();
    ASSERT_NE(manager, nullptr);
    Vector<String16> names = manager->enumerateServices();
    ASSERT_EQ(names.size(), count) << "listed whole, across pages";
    EXPECT_EQ(names[0], nameOf(0));
    EXPECT_EQ(names[names.size() - 1], nameOf(count - 1));
}

TEST_F(Limits, NameLength) {
    ServiceHost host;
    ASSERT_EQ(host.connect(), 0);
    sp<ServiceObject> object = makeStrong<ServiceObject>(String16("t"));
    EXPECT_EQ(host.addService(String16(std::u16string(254, u'a')), object), 0);
    EXPECT_EQ(host.addService(String16(std::u16string(255, u'b')), object), 0);
    EXPECT_EQ(host.addService(String16(std::u16string(256, u'c')), object), -EINVAL);
    // 255 units of an astral character's halves still count as units, not characters.
    EXPECT_EQ(host.addService(String16(std::u16string(256, u'\xD83D')), object), -EINVAL);
}

// Words for `ostrel call` whose data parcel, after the stub's token, is exactly `bytes` long.
std::vector<std::string> argumentsFilling(size_t bytes) {
    constexpr size_t kLongestWord = 100000;  // under the kernel's limit for one argument
    std::vector<std::string> words;
    while (bytes > 0) {
        size_t units = std::min(kLongestWord, (bytes - 4) / 2) & ~size_t{1};
        words.push_back("s16");
        words.push_back(std::string(units, 'p'));
        bytes -= 4 + 2 * units;
    }
    return words;
}

TEST_F(Limits, ParcelSizeThroughOstrel) {
    // Eight megabytes of arguments need more room than the default stack limit leaves them.
    rlimit stack{};
    ASSERT_EQ(::getrlimit(RLIMIT_STACK, &stack), 0);
    if (stack.rlim_cur != RLIM_INFINITY && stack.rlim_cur < (64u << 20)) {
        rlimit larger = stack;
        larger.rlim_cur = std::min<rlim_t>(64u << 20, stack.rlim_max);
        ASSERT_EQ(::setrlimit(RLIMIT_STACK, &larger), 0);
    }
    Process* echo = bus.startStub({"echo"});
    ASSERT_NE(echo, nullptr);
    const size_t token = callData().dataSize();
    constexpr size_t kEchoPrefix = 8;

    auto call = [&](size_t dataSize) {
        std::vector<std::string> args{"call", "echo", "1"};
        std::vector<std::string> words = argumentsFilling(dataSize - token);
        args.insert(args.end(), words.begin(), words.end());
        return bus.ostrel(args);
    };

    RunResult largest = call(kMaxParcelSize - kEchoPrefix);
    EXPECT_EQ(largest.status, 0) << largest.err;
    EXPECT_EQ(largest.out.substr(0, 30), "Result: Parcel(8388608 bytes)\n");
    EXPECT_EQ(largest.out.substr(largest.out.size() - 81, 12), "  007ffff0  ");
    EXPECT_EQ(echo->readLine(), "echo 1 8388600");

    EXPECT_EQ(call(kMaxParcelSize - kEchoPrefix + 4),
              (RunResult{10, "Result: Parcel(0 bytes)\n",
                         "ostrel: Transaction failed with status -90 (Message too long)\n"}))
        << "the reply would be over the limit";
    EXPECT_EQ(echo->readLine(), "echo 1 8388604");

    EXPECT_EQ(call(kMaxParcelSize + 4),
              (RunResult{10, "Result: Parcel(0 bytes)\n",
                         "ostrel: Transaction failed with status -90 (Message too long)\n"}))
        << "the data is over the limit and never leaves";
    EXPECT_EQ(bus.ostrel({"call", "echo", "2"}).status, 0);
    EXPECT_EQ(echo->readLine(), "echo 2 32") << "nothing arrived from the oversized call";
}

// What the issue allows one uid to raise the manager's memory by.
constexpr size_t kMemoryBoundKiB = 64u << 10;

// Bounds a uid other than root runs into, while root goes on as ever.
class UidLimits : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to connect as another uid";
        }
    }

    pid_t daemonPid() { return bus.serviceManager().pid(); }
    RawPeer nobody() { return RawPeer(bus.socketPath(), kNobody, kNobody); }
    static Bytes listingRequest() {
        return frame(wire::kEnumerate, wire::encodeEnumerate({true, String16()}));
    }
    static bool answers(RawPeer& peer) {
        std::optional<RawMessage> reply;
        if (peer.send(listingRequest())) {
            reply = peer.receive(kReplyWait);
        }
        return reply && reply->header.type == wire::kEnumerateReply;
    }

    Bus bus;
};

TEST_F(UidLimits, ConnectionsBeyondTheUidsShareAreClosedAtOnce) {
    ASSERT_NE(bus.startStub({"alpha"}), nullptr);
    std::vector<RawPeer> peers;
    for (size_t i = 0; i < kUserConnections; ++i) {
        peers.push_back(nobody());
        ASSERT_TRUE(answers(peers.back())) << "connection " << i;
    }
    RawPeer extra = nobody();
    ASSERT_TRUE(extra.connected());
    EXPECT_TRUE(extra.readUntilClosed(kReplyWait)) << "one too many";
    EXPECT_EQ(bus.ostrel({"check", "alpha"}), (RunResult{0, "Service alpha: found\n", ""}));
    peers.pop_back();
    RawPeer again = nobody();
    EXPECT_TRUE(answers(again)) << "a connection that left made room";
}

TEST_F(UidLimits, NamesAreCountedForTheUidAcrossItsConnections) {
    constexpr size_t kBatch = 512;
    RawPeer first = nobody();
    RawPeer second = nobody();
    char name[kNumberedNameSize];
    for (size_t start = 0; start < kUserNames; start += kBatch) {
        Bytes batch;
        for (size_t i = start; i < start + kBatch; ++i) {
            std::snprintf(name, sizeof(name), "n%04zu", i);
            Bytes one = frame(wire::kRegister, wire::encodeRegister(1, String16(name)));
            batch.insert(batch.end(), one.begin(), one.end());
        }
        ASSERT_TRUE(first.send(batch));
        for (size_t i = start; i < start + kBatch; ++i) {
            std::optional<RawMessage> reply = first.receive(kReplyWait);
            ASSERT_TRUE(reply.has_value());
            ASSERT_EQ(wire::decodeStatus(reply->payload), 0) << "name " << i;
        }
    }
    EXPECT_EQ(registerName(second, "one-more", 1), -ENOSPC);
    EXPECT_EQ(registerName(first, "n0000", 2), 0) << "registering again is no new name";
    EXPECT_EQ(registerName(second, "n0001", 1), 0) << "nor is passing one between its peers";
    RawPeer root(bus.socketPath());
    EXPECT_EQ(registerName(root, "root-name", 1), 0) << "root's names are its own";
    first = RawPeer(bus.socketPath());
    EXPECT_EQ(registerName(second, "one-more", 1), 0) << "the names of a peer that left";
}

// Pairs of connections that never read: one registers a name, the other floods fresh lookups of
// it, so that every lookup would leave a new connection queued on both sides.
TEST_F(UidLimits, LookupFloodsPinAtMostAQuarterOfTheDescriptorLimit) {
    constexpr size_t kPairs = 40;
    constexpr size_t kLookupsEach = 512;
    constexpr int kRootChecks = 20;
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    ASSERT_NE(bus.startStub({"alpha"}), nullptr);
    ASSERT_EQ(bus.ostrel({"check", "alpha"}).status, 0);
    size_t before = openDescriptors(daemonPid());

    std::vector<RawPeer> holders;
    std::vector<RawPeer> flooders;
    for (size_t i = 0; i < kPairs; ++i) {
        std::string name = "flood." + std::to_string(i);
        holders.push_back(nobody());
        ASSERT_EQ(registerName(holders.back(), name.c_str(), 1), 0);
        flooders.push_back(nobody());
        ASSERT_TRUE(flooders.back().send(
            repeated(lookupRequest(name.c_str(), wire::kLookupFresh), kLookupsEach)));
    }
    size_t most = 0;
    for (int i = 0; i < kRootChecks; ++i) {
        ASSERT_EQ(bus.ostrel({"check", "alpha"}), (RunResult{0, "Service alpha: found\n", ""}));
        most = std::max(most, openDescriptors(daemonPid()));
    }
    EXPECT_LE(most, before + limit.rlim_max / 4);
    size_t refused = 0;
    for (size_t i = 0; i < kLookupsEach; ++i) {
        std::optional<wire::LookupAnswer> answer = readLookupAnswer(flooders.back());
        ASSERT_TRUE(answer.has_value()) << "lookup " << i;
        refused += answer->status == -EAGAIN ? 1 : 0;
    }
    EXPECT_GT(refused, 0u);
    EXPECT_EQ(bus.ostrel({"call", "alpha", "1"}).status, 0);
}

// Listings requested again and again on many connections, never read.
TEST_F(UidLimits, UnreadAnswersRaiseTheManagersMemoryBoundedly) {
    constexpr size_t kNames = 10000;
    constexpr size_t kReaders = 128;
    constexpr size_t kListingsEach = 64;
    if (!kMeasureMemory) {
        GTEST_SKIP() << "memory is not measured under the sanitizers";
    }
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> services;
    char name[32];
    for (size_t i = 0; i < kNames; ++i) {
        std::snprintf(name, sizeof(name), "a.rather.long.name.%05zu", i);
        args.push_back(name);
        services.emplace_back(name, kStubToken);
    }
    ASSERT_NE(bus.startStub(args), nullptr);
    size_t baseline = residentKiB(daemonPid());

    Bytes listings = repeated(listingRequest(), kListingsEach);
    std::vector<RawPeer> readers;
    for (size_t i = 0; i < kReaders; ++i) {
        readers.push_back(nobody());
        readers.back().sendSome(listings);
    }
    EXPECT_EQ(bus.ostrel({"list"}), (RunResult{0, listing(services), ""}));
    EXPECT_LE(residentKiB(daemonPid()), baseline + kMemoryBoundKiB);
}

}  // namespace
}  // namespace testing_support
