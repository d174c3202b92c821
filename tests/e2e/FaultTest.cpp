// Faults end to end: services and the manager killed mid-flight, and peers that misbehave.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "Bus.h"
#include "Echo.h"
#include "ProcStats.h"
#include "RawPeer.h"
#include "corvane/Parcel.h"
#include "corvane/ServiceManager.h"
#include "wire/Messages.h"
#include "wire/Wire.h"

namespace testing_support {
namespace {

using namespace corvane;
using std::chrono::milliseconds;

// gtest builds a new fixture for every test, so nothing kept in bus carries over from one test to
// the next.
class Faults : public ::testing::Test {
  protected:
    // The pid that cpuSeconds and openDescriptors sample when a test measures the daemon's own
    // cost.
    pid_t daemonPid() { return bus.serviceManager().pid(); }

    Bus bus;
};

TEST_F(Faults, ServiceKilledDuringATransaction) {
    Process* stub = bus.startStub({"--hang", "victim"});
    ASSERT_NE(stub, nullptr);
    bus.makeDefault();
    sp<ServiceManager> manager = defaultServiceManager();
    ASSERT_NE(manager, nullptr);
    sp<IBinder> victim = manager->lookupService(String16("victim"));
    ASSERT_NE(victim, nullptr);

    int32_t status = 0;
    Clock::time_point answered;
    // The call blocks until the service dies, so it runs on its own thread; status and answered
    // are read only after join, which orders those writes before the reads.
    std::thread caller([&] {
        Parcel data;
        data.writeInt32(1);
        Parcel reply;
        status = victim->sendTransaction(7, data, &reply, 0);
        answered = Clock::now();
    });
    // Waiting for the stub to print the call (code 7, as sent above) proves the request is in
    // flight before the kill.
    EXPECT_EQ(stub->readLine(), "victim 7 4") << "the call reached the service";
    // Taken before the signal, so the measured delay also covers delivering the kill.
    Clock::time_point killed = Clock::now();
    stub->signal(SIGKILL);
    caller.join();
    EXPECT_NE(status, 0);
    // The caller must fail from the broken connection, well before the request timeout would have
    // ended the wait.
    EXPECT_LT(answered - killed, kRequestTimeout / 2);
    ASSERT_TRUE(stub->wait());
    // Once its process is gone, the dead service's name is no longer handed out.
    EXPECT_EQ(manager->lookupService(String16("victim")), nullptr);
}

TEST_F(Faults, ServiceManagerKilled) {
    Process* stub = bus.startStub({"alpha"});
    ASSERT_NE(stub, nullptr);
    // The exit status follows the shell convention of 128 plus the signal, so SIGKILL gives 137.
    ASSERT_EQ(bus.stopServiceManager(SIGKILL), 128 + SIGKILL);

    // Every invocation, even plain help, must fail this same way, with status 20 and only this
    // line on stderr.
    const RunResult unavailable{20, "", "ostrel: Unable to get default service manager!\n"};
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"-h"}, {"list"}, {"check", "alpha"}, {"call", "alpha", "1", "i32", "2"}}) {
        EXPECT_EQ(bus.ostrel(args), unavailable) << ::testing::PrintToString(args);
    }
    EXPECT_TRUE(stub->running()) << "a service outlives its manager";

    ASSERT_TRUE(bus.startServiceManager()) << "a new manager starts over the stale socket";
    ASSERT_NE(bus.startStub({"beta"}), nullptr);
    EXPECT_EQ(bus.ostrel({"check", "beta"}), (RunResult{0, "Service beta: found\n", ""}));
}

TEST_F(Faults, GarbageAfterValidTrafficEndsOnlyThatConnection) {
    ASSERT_NE(bus.startStub({"alpha"}), nullptr);
    RawPeer peer(bus.socketPath());
    ASSERT_TRUE(peer.connected());
    ASSERT_TRUE(peer.send(frame(wire::kEnumerate, wire::encodeEnumerate({true, String16()}))));
    // A whole header of an unknown type announcing the longest payload, then a little of it.
    Bytes garbage{0xde, 0xad, 0xbe, 0xef, 0xff, 0xff, 0xff, 0xff};
    // The rest of the buffer is filled with the byte 7 up to the header plus 9 bytes, so the
    // payload stops far short of what the header announces.
    garbage.resize(wire::kHeaderSize + 9, 7);
    ASSERT_TRUE(peer.send(garbage));
    Bytes answer;
    // The daemon must close this connection within 5 s rather than wait for a payload that never
    // comes.
    EXPECT_TRUE(peer.readUntilClosed(milliseconds(5000), &answer));
    // Anything longer than a header means a reply to the enumerate was written before the close.
    EXPECT_GT(answer.size(), wire::kHeaderSize) << "the valid request was answered first";
    EXPECT_EQ(bus.ostrel({"list"}), (RunResult{0, listing({{"alpha", kStubToken}}), ""}));
}

// A peer holding half a message must not keep the daemon's loop spinning while it waits.
TEST_F(Faults, HalfSpokenPeerLeavesTheDaemonIdle) {
    ASSERT_NE(bus.startStub({"alpha"}), nullptr);
    RawPeer half(bus.socketPath());
    // Three bytes cannot complete a header, so the daemon holds a partial read for this peer for
    // the rest of the test.
    ASSERT_TRUE(half.send(Bytes{0x02, 0x00, 0x00}));
    ASSERT_EQ(bus.ostrel({"check", "alpha"}).status, 0) << "the daemon has read the bytes";
    double cpuBefore = cpuSeconds(daemonPid());
    auto started = Clock::now();
    for (int i = 0; i < 150; ++i) {
        ASSERT_EQ(bus.ostrel({"check", "alpha"}), (RunResult{0, "Service alpha: found\n", ""}));
    }
    double wall = std::chrono::duration<double>(Clock::now() - started).count();
    // For example, if the 150 checks take 3 s, the daemon may use at most 1.5 s of CPU; a loop
    // polling the half-read socket would burn close to a full core.
    EXPECT_LT(cpuSeconds(daemonPid()) - cpuBefore, wall / 2) << "over " << wall << " s";
}

TEST_F(Faults, PeerThatNeverReadsItsAnswersCostsOnlyItself) {
    ASSERT_NE(bus.startStub({"alpha"}), nullptr);
    // Baseline taken before the greedy peer connects, so later counts show what it alone costs.
    size_t before = openDescriptors(daemonPid());
    RawPeer greedy(bus.socketPath());
    ASSERT_TRUE(greedy.connected());
    Bytes lookup = frame(wire::kLookup, wire::encodeLookup(String16("alpha")));
    Bytes enumerate = frame(wire::kEnumerate, wire::encodeEnumerate({true, String16()}));
    Bytes requests;
    // 512 requests alternating lookup and enumerate, resent as a whole whenever the daemon takes
    // more.
    for (int i = 0; i < 512; ++i) {
        const Bytes& one = i % 2 == 0 ? lookup : enumerate;
        requests.insert(requests.end(), one.begin(), one.end());
    }
    // Until the daemon stops taking more: its answers pile up unread on our side.
    size_t stalled = 0;
    // sendSome reports how many bytes went out; 50 zero sends in a row, 1 ms apart, count as a
    // stall, and the 10000-round cap ends the loop if none comes.
    for (int round = 0; round < 10000 && stalled < 50; ++round) {
        stalled = greedy.sendSome(requests) == 0 ? stalled + 1 : 0;
        if (stalled > 0) {
            std::this_thread::sleep_for(milliseconds(1));
        }
    }
    EXPECT_GE(stalled, 50u) << "the daemon stopped reading from the greedy peer";
    EXPECT_EQ(bus.ostrel({"list"}), (RunResult{0, listing({{"alpha", kStubToken}}), ""}));
    EXPECT_EQ(bus.ostrel({"call", "alpha", "1"}).status, 0);
    // The descriptors queued for the greedy peer are bounded, and go with it.
    EXPECT_LT(openDescriptors(daemonPid()), before + 600);
    // Replacing greedy drops its connection; the new connection is the one descriptor allowed
    // above the baseline.
    greedy = RawPeer(bus.socketPath());
    EXPECT_LE(awaitDescriptorsAtMost(daemonPid(), before + 1, milliseconds(5000)), before + 1);
}

// A holder that stops reading its manager connection: lookups of it wait about a second and are
// then refused, while everyone else's lookups and listings go on; what was queued for it goes
// with it.
TEST_F(Faults, HolderThatStopsReadingIsRefusedAndStallsNobodyElse) {
    constexpr int kLookups = 1000;
    ASSERT_NE(bus.startStub({"alpha"}), nullptr);
    size_t before = openDescriptors(daemonPid());
    auto stuck = std::make_unique<RawPeer>(bus.socketPath());
    // The stuck peer registers a name and then never reads again.
    ASSERT_EQ(registerName(*stuck, "stuck", 1), 0);
    RawPeer client(bus.socketPath());
    Bytes flood;
    for (int i = 0; i < kLookups; ++i) {
        Bytes one = lookupRequest("stuck", wire::kLookupFresh);
        flood.insert(flood.end(), one.begin(), one.end());
    }
    // All 1000 lookups go out in one send, so they queue for the holder faster than anything could
    // drain.
    ASSERT_TRUE(client.send(flood));
    int handed = 0;
    int refused = 0;
    UniqueFd firstHanded;
    // Each lookup must be answered; status 0 brings a descriptor to take from the client, and any
    // other answer must be -EAGAIN.
    for (int i = 0; i < kLookups; ++i) {
        std::optional<wire::LookupAnswer> answer = readLookupAnswer(client);
        ASSERT_TRUE(answer.has_value()) << "lookup " << i << " was not answered";
        if (answer->status == 0) {
            ++handed;
            UniqueFd end = client.takeFd();
            EXPECT_TRUE(end);
            // Only the first handed descriptor is kept to check below; the others close as end
            // goes out of scope.
            if (!firstHanded) {
                firstHanded = std::move(end);
            }
        } else {
            ++refused;
            EXPECT_EQ(answer->status, -EAGAIN);
        }
    }
    EXPECT_GT(handed, 0);
    EXPECT_GT(refused, 0) << "the holder's queue is bounded";
    // The holder never took that connection: it is ended rather than left for the client to
    // wait on.
    ASSERT_TRUE(firstHanded);
    pollfd ended{firstHanded.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ended, 1, static_cast<int>(kReplyWait.count())), 1);
    char byte;
    EXPECT_EQ(::read(firstHanded.get(), &byte, 1), 0);
    EXPECT_EQ(bus.ostrel({"check", "alpha"}), (RunResult{0, "Service alpha: found\n", ""}));
    EXPECT_EQ(bus.ostrel({"list"}),
              (RunResult{0, listing({{"alpha", kStubToken}, {"stuck", ""}}), ""}));
    // Closing the holder's connection must release everything the daemon had queued for it.
    stuck.reset();
    EXPECT_LE(awaitDescriptorsAtMost(daemonPid(), before + 1, milliseconds(5000)), before + 1);
}

// Every kind of message the daemon accepts, each altered byte by byte, word by word and in its
// length fields, each sent on a connection of its own.
TEST_F(Faults, MutationSweepNeverKillsTheDaemon) {
    ASSERT_NE(bus.startStub({"target"}), nullptr);
    size_t before = openDescriptors(daemonPid());
    // One valid message of each kind; none of them is sent as it stands, only the mutants.
    const std::vector<Bytes> valid = {
        frame(wire::kRegister, wire::encodeRegister(1, String16("sweep"))),
        lookupRequest("target"),
        lookupRequest("target", wire::kLookupFresh),
        frame(wire::kEnumerate, wire::encodeEnumerate({true, String16()})),
        frame(wire::kEnumerate, wire::encodeEnumerate({false, String16("a")})),
    };
    std::vector<Bytes> mutants;
    for (const Bytes& message : valid) {
        for (size_t i = 0; i < message.size(); ++i) {
            Bytes flipped = message;
            // XOR with 0xFF inverts every bit, giving one mutant per byte.
            flipped[i] ^= 0xFF;
            mutants.push_back(flipped);
        }
        // Each aligned 4-byte word is overwritten with boundary values in host byte order.
        for (size_t word = 0; word + 4 <= message.size(); word += 4) {
            for (uint32_t value : {0u, 1u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
                Bytes altered = message;
                std::memcpy(altered.data() + word, &value, 4);
                mutants.push_back(altered);
            }
        }
        // The header's length, and the first string length where there is one.
        for (size_t field : {size_t{4}, wire::kHeaderSize, wire::kHeaderSize + 4}) {
            if (field + 4 > message.size()) {
                continue;
            }
            uint32_t length;
            std::memcpy(&length, message.data() + field, 4);
            // For a length of 20 this gives 16, 19, 21, 24 and 1048596; a length below 4 with -4
            // goes negative and wraps in the uint32 cast, e.g. 2 becomes 0xFFFFFFFE.
            for (int64_t delta : {-4, -1, 1, 4, 1 << 20}) {
                Bytes altered = message;
                auto value = static_cast<uint32_t>(length + delta);
                std::memcpy(altered.data() + field, &value, 4);
                mutants.push_back(altered);
            }
        }
        // One more mutant per message: the valid message missing its last byte.
        mutants.push_back(Bytes(message.begin(), message.end() - 1));
    }
    for (const Bytes& mutant : mutants) {
        RawPeer peer(bus.socketPath());
        ASSERT_TRUE(peer.connected()) << "the daemon stopped accepting";
        // The result is ignored because the daemon may close the connection before the whole
        // mutant is taken.
        peer.send(mutant);
        // Half-closing tells the daemon no more bytes come, so a short message ends in end of file
        // instead of a wait.
        peer.shutdownWrite();
        EXPECT_TRUE(peer.readUntilClosed(milliseconds(5000)));
    }
    EXPECT_TRUE(bus.serviceManager().running());
    EXPECT_EQ(bus.ostrel({"check", "target"}), (RunResult{0, "Service target: found\n", ""}));
    EXPECT_EQ(bus.ostrel({"check", "sweep"}), (RunResult{0, "Service sweep: not found\n", ""}));
    // With every mutant's connection closed, the daemon's descriptors must fall back to the
    // baseline.
    EXPECT_LE(awaitDescriptorsAtMost(daemonPid(), before, milliseconds(5000)), before);
}

}  // namespace
}  // namespace testing_support
