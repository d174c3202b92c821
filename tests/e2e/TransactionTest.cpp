// Transactions through the library, and raw on one host connection, against real stub processes:
// sizes, failures, timeouts.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "Bus.h"
#include "RawPeer.h"
#include "corvane/Parcel.h"
#include "corvane/ServiceManager.h"

namespace testing_support {
namespace {

using namespace corvane;

// The echo returns this code as the first int32 of its reply.
constexpr uint32_t kCode = 7;

class Transactions : public LibraryClient {
  protected:
    // Returns null for a name that is not registered or not valid.
    sp<IBinder> lookup(const char* name) { return manager->lookupService(String16(name)); }
};

// Byte i holds i*31 modulo 256; for example, i=9 gives 279, stored as 23. Shifted or missing bytes
// therefore break the comparison.
Parcel filled(size_t size) {
    Parcel parcel;
    uint8_t* bytes = parcel.resetForFill(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 31);
    }
    return parcel;
}

TEST_F(Transactions, EchoCarriesCodeFlagsAndDataWhole) {
    ASSERT_NE(bus.startStub({"echo"}), nullptr);
    sp<IBinder> echo = lookup("echo");
    ASSERT_NE(echo, nullptr);
    Parcel data = filled(1000);
    Parcel reply;
    // The echo reply is the code, the flags (5) and then the data, so 1000 bytes come back as
    // 1008.
    ASSERT_EQ(echo->sendTransaction(kCode, data, &reply, 5), 0);
    EXPECT_EQ(reply.readInt32(), static_cast<int32_t>(kCode));
    EXPECT_EQ(reply.readInt32(), 5);
    ASSERT_EQ(reply.dataSize(), 1008u);
    EXPECT_TRUE(std::equal(data.data(), data.data() + 1000, reply.data() + 8));
}

TEST_F(Transactions, ParcelsUpToTheLimitTravelAndLargerOnesFailCleanly) {
    ASSERT_NE(bus.startStub({"echo"}), nullptr);
    sp<IBinder> echo = lookup("echo");
    ASSERT_NE(echo, nullptr);
    Parcel reply;
    // The echo adds 8 bytes, so this reply is exactly the largest parcel.
    Parcel largest = filled(kMaxParcelSize - 8);
    ASSERT_EQ(echo->sendTransaction(kCode, largest, &reply, 0), 0);
    EXPECT_EQ(reply.dataSize(), kMaxParcelSize);
    EXPECT_TRUE(std::equal(largest.data(), largest.data() + largest.dataSize(), reply.data() + 8));

    // This data is under the limit, but the echo's 8 bytes push the reply 4 over it. The call
    // fails and the reply is left empty.
    EXPECT_EQ(echo->sendTransaction(kCode, filled(kMaxParcelSize - 4), &reply, 0), -EMSGSIZE)
        << "a reply over the limit";
    EXPECT_EQ(reply.dataSize(), 0u);
    EXPECT_EQ(echo->sendTransaction(kCode, filled(kMaxParcelSize + 1), &reply, 0), -EMSGSIZE)
        << "data over the limit";
    // The over-limit calls left the object usable.
    EXPECT_EQ(echo->sendTransaction(kCode, filled(4), &reply, 0), 0) << "the object still works";
}

TEST_F(Transactions, ServiceStatusPassesThroughWithAnEmptyReply) {
    // --status makes the stub answer with that status. Both a negative errno value and a positive
    // value reach the caller unchanged, with nothing in the reply.
    ASSERT_NE(bus.startStub({"--status", "-22", "einval"}), nullptr);
    ASSERT_NE(bus.startStub({"--status", "42", "custom"}), nullptr);
    Parcel reply;
    EXPECT_EQ(lookup("einval")->sendTransaction(kCode, filled(8), &reply, 0), -22);
    EXPECT_EQ(reply.dataSize(), 0u);
    EXPECT_EQ(lookup("custom")->sendTransaction(kCode, filled(8), &reply, 0), 42);
    EXPECT_EQ(reply.dataSize(), 0u);
}

TEST_F(Transactions, DeadServiceFailsAtOnce) {
    Process* stub = bus.startStub({"doomed"});
    ASSERT_NE(stub, nullptr);
    sp<IBinder> doomed = lookup("doomed");
    ASSERT_NE(doomed, nullptr);
    stub->signal(SIGKILL);
    ASSERT_TRUE(stub->wait());
    auto started = std::chrono::steady_clock::now();
    Parcel reply;
    int32_t status = doomed->sendTransaction(kCode, filled(4), &reply, 0);
    EXPECT_LT(status, 0);
    // The failure must come well before the request timeout, so it cannot be the timeout at work.
    // The lookup afterwards shows that the registry dropped the name.
    EXPECT_LT(std::chrono::steady_clock::now() - started, kRequestTimeout / 2);
    EXPECT_EQ(lookup("doomed"), nullptr);
}

TEST_F(Transactions, ServiceExitingWithoutAnAnswerFails) {
    Process* stub = bus.startStub({"--exit-on-call", "quitter"});
    ASSERT_NE(stub, nullptr);
    Parcel reply;
    EXPECT_EQ(lookup("quitter")->sendTransaction(kCode, filled(4), &reply, 0), -ECONNRESET);
    // The stub printed its name, the code and the data size before exiting with 0.
    EXPECT_EQ(stub->readLine(), "quitter 7 4");
    EXPECT_EQ(stub->wait(), 0);
}

TEST_F(Transactions, HungServiceTimesOutAfterTheRequestTimeout) {
    Process* stub = bus.startStub({"--hang", "sleeper"});
    ASSERT_NE(stub, nullptr);
    sp<IBinder> sleeper = lookup("sleeper");
    ASSERT_NE(sleeper, nullptr);
    auto started = std::chrono::steady_clock::now();
    Parcel reply;
    EXPECT_EQ(sleeper->sendTransaction(kCode, filled(4), &reply, 0), -ETIMEDOUT);
    auto waited = std::chrono::steady_clock::now() - started;
    // The 100 ms slack allows for clock granularity. The upper bound shows the call did not wait
    // much past the timeout.
    EXPECT_GE(waited, kRequestTimeout - std::chrono::milliseconds(100));
    EXPECT_LT(waited, 1.5 * kRequestTimeout);
    EXPECT_EQ(reply.dataSize(), 0u);
}

TEST_F(Transactions, InterfaceQueryAnswersTheToken) {
    ASSERT_NE(bus.startStub({"--token", "x.IThing", "thing"}), nullptr);
    ASSERT_NE(bus.startStub({"--no-token", "mute"}), nullptr);
    Parcel reply;
    // An interface query answers with the token as a String16. With --no-token, the status is
    // nonzero and the reply stays empty.
    ASSERT_EQ(lookup("thing")->sendTransaction(kInterfaceQueryCode, Parcel(), &reply, 0), 0);
    EXPECT_EQ(reply.readString16(), String16("x.IThing"));
    EXPECT_NE(lookup("mute")->sendTransaction(kInterfaceQueryCode, Parcel(), &reply, 0), 0);
    EXPECT_EQ(reply.dataSize(), 0u);
}

TEST_F(Transactions, LookupOfInvalidNamesIsNull) {
    EXPECT_EQ(lookup(""), nullptr);
    // An empty name, a 256-unit name and a name with a tab are all rejected and give null.
    EXPECT_EQ(manager->lookupService(String16(std::u16string(256, u'n'))), nullptr);
    EXPECT_EQ(lookup("tab\there"), nullptr);
    // The connection is still good afterwards.
    ASSERT_NE(bus.startStub({"ok"}), nullptr);
    EXPECT_NE(lookup("ok"), nullptr);
}

// The host's threads write their replies themselves, and the loop finishes those the socket took
// only in part: pipelined on one connection, small and large replies still arrive whole.
TEST_F(Transactions, PipelinedRepliesFromManyThreadsArriveWhole) {
    // Ids 0, 40, 80, 120 and 160 carry 1 MiB each. Every other id carries 4*id bytes, so sizes
    // range from 4 to 796 bytes.
    constexpr uint32_t kRequests = 200;
    constexpr uint32_t kLargeEvery = 40;
    constexpr size_t kLarge = 1u << 20;  // half the socket's buffer: often written in part
    constexpr size_t kEchoPrefix = 8;    // the code and flags ahead of the data
    constexpr size_t kWord = 4;          // sizes the echo needs no padding for
    ASSERT_NE(bus.startStub({"--threads", "4", "alpha"}), nullptr);
    int32_t objectId = 0;
    // Sets objectId to alpha's object on the raw host connection that is returned.
    RawPeer host = connectToHost(bus.socketPath(), "alpha", &objectId);
    ASSERT_TRUE(host.connected());
    Bytes batch;
    std::vector<size_t> sizes;
    for (uint32_t id = 0; id < kRequests; ++id) {
        Parcel data = filled(id % kLargeEvery == 0 ? kLarge : kWord * id);
        // The last argument is the request id, which the reply carries back. Four threads may
        // answer out of order, and the id is how replies are matched to requests.
        Bytes one = frame(wire::kTransaction, data,
                          wire::pack(wire::TransactionArgs{kCode, 0, objectId, id}));
        batch.insert(batch.end(), one.begin(), one.end());
        sizes.push_back(data.dataSize());
    }
    // Sent whole before any reply is read, so that the replies fill the socket behind them.
    ASSERT_TRUE(host.send(batch));
    // answered catches a reply given twice. The loop ends after 200 replies or at the first
    // receive that times out, so a lost reply shows as too small a count.
    std::vector<bool> answered(kRequests, false);
    uint32_t replies = 0;
    for (std::optional<RawMessage> reply; replies < kRequests && (reply = host.receive(kReplyWait));
         ++replies) {
        wire::ReplyArgs named = replyArgs(*reply);
        ASSERT_EQ(reply->header.type, wire::kReply);
        ASSERT_EQ(named.status, 0);
        ASSERT_LT(named.id, kRequests);
        ASSERT_FALSE(answered[named.id]) << named.id;
        // Each payload must be its request's data plus the 8-byte prefix, so a reply cut short or
        // merged with another fails here.
        ASSERT_EQ(reply->payload.size(), sizes[named.id] + kEchoPrefix) << named.id;
        answered[named.id] = true;
    }
    EXPECT_EQ(replies, kRequests);
}

}  // namespace
}  // namespace testing_support
