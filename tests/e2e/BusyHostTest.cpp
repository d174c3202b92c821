// Busy hosts: a service with a slow code stays reachable, listed and truthful, and answers that
// come later, dropped answers and one-way calls behave as documented.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "Bus.h"
#include "Echo.h"
#include "RawPeer.h"
#include "corvane/DeferredReply.h"
#include "corvane/Parcel.h"
#include "corvane/ServiceManager.h"

namespace testing_support {
namespace {

using namespace corvane;
using std::chrono::milliseconds;

constexpr uint32_t kSlowCode = 1;
constexpr uint32_t kQuickCode = 2;
constexpr uint32_t kSlowId = 0;
constexpr uint32_t kQuickId = 1;
// Long against a round trip on a loaded machine, short against the test's patience.
constexpr milliseconds kSlow{1500 * kSlowdown};
// Long enough that two slow calls in turn, and queued ones, end within it.
constexpr milliseconds kBusyRequestTimeout = 4 * kSlow;
constexpr int kConcurrentCalls = 4;

std::string slowOptionValue() {
    return std::to_string(kSlow.count());
}

class BusyHosts : public LibraryClient {
  protected:
    BusyHosts() : LibraryClient(kBusyRequestTimeout) {}

    // The arguments of a stub serving names whose kSlowCode takes kSlow, with extra options.
    static std::vector<std::string> slowStubArgs(const std::vector<std::string>& options,
                                                 const std::vector<std::string>& names) {
        std::vector<std::string> args = {"--delay", slowOptionValue(), "--delay-codes",
                                         std::to_string(kSlowCode)};
        args.insert(args.end(), options.begin(), options.end());
        args.insert(args.end(), names.begin(), names.end());
        return args;
    }

    Process* startSlowStub(const std::vector<std::string>& options = {}) {
        return bus.startStub(slowStubArgs(options, {"busy.one", "busy.two"}));
    }

    // Sends busy.one kSlowCode as kSlowId and kQuickCode as kQuickId with quickFlags in one
    // write, so that the host reads both at once. The connection to the host; not connected
    // when that failed.
    static RawPeer sendSlowThenQuick(Bus& on, uint32_t quickFlags = 0) {
        int32_t objectId = 0;
        RawPeer host = connectToHost(on.socketPath(), "busy.one", &objectId);
        Bytes both;
        for (auto [code, flags, id] :
             {std::tuple{kSlowCode, 0u, kSlowId}, std::tuple{kQuickCode, quickFlags, kQuickId}}) {
            Bytes one = frame(wire::kTransaction, callData(),
                              wire::pack(wire::TransactionArgs{code, flags, objectId, id}));
            both.insert(both.end(), one.begin(), one.end());
        }
        return host.connected() && host.send(both) ? std::move(host) : RawPeer(UniqueFd());
    }

    // Starts `ostrel call busy.one CODE` without waiting for it.
    std::unique_ptr<Process> startCall(uint32_t code) {
        return std::make_unique<Process>(
            std::vector<std::string>{kOstrel, "call", "busy.one", std::to_string(code)},
            bus.options());
    }

    static double secondsSince(Clock::time_point start) {
        return std::chrono::duration<double>(Clock::now() - start).count();
    }
};

std::string quickResult(uint32_t code, int32_t argument) {
    Parcel data = callData();
    data.writeInt32(argument);
    return echoResult(code, data);
}

const std::string kBothListed = listing({{"busy.one", kStubToken}, {"busy.two", kStubToken}});

struct ServedRow {
    const char* what;
    std::vector<std::string> args;
    RunResult expected;
};

// Another client's call, the same object's quick code, the listing with tokens, check, and a new
// client all get their answers while the slow code works.
TEST_F(BusyHosts, EverythingElseIsServedWhileASlowCodeWorks) {
    Process* stub = startSlowStub();
    ASSERT_NE(stub, nullptr);
    const std::vector<ServedRow> rows = {
        {"other object", {"call", "busy.two", "2", "i32", "7"}, {0, quickResult(2, 7), ""}},
        {"same object", {"call", "busy.one", "2", "i32", "8"}, {0, quickResult(2, 8), ""}},
        {"list", {"list"}, {0, kBothListed, ""}},
        {"check", {"check", "busy.one"}, {0, "Service busy.one: found\n", ""}},
    };
    std::unique_ptr<Process> slow = startCall(kSlowCode);
    ASSERT_EQ(stub->readLine(), "busy.one 1 " + std::to_string(callData().dataSize()));
    for (const ServedRow& row : rows) {
        EXPECT_EQ(bus.ostrel(row.args), row.expected) << row.what;
    }
    EXPECT_TRUE(slow->running()) << "every row was answered while the slow code worked";
    // A new client of this process: its first lookup needs a connection handed over.
    sp<IBinder> fresh = manager->lookupService(String16("busy.two"));
    ASSERT_NE(fresh, nullptr);
    Parcel reply;
    EXPECT_EQ(fresh->sendTransaction(kQuickCode, callData(), &reply, 0), 0);
    EXPECT_EQ(slow->wait(), 0);
}

struct PoolRow {
    std::vector<std::string> options;
    int calls;  // few enough that the last one in turn still ends within its timeout
    // The bounds on the time all the slow calls take together, in slow calls.
    double atLeast;
    double below;
};

// Slow calls from several clients overlap on the default pool, and wait in turn on a pool of
// one thread.
TEST_F(BusyHosts, SlowCallsOverlapUpToThePoolSize) {
    const std::vector<PoolRow> rows = {
        {{}, kConcurrentCalls, 1.0, kConcurrentCalls - 1.0},
        {{"--threads", "1"}, 2, 2.0, 3.0},
    };
    for (const PoolRow& row : rows) {
        Bus rowBus{kBusyRequestTimeout};
        rowBus.makeDefault();
        ASSERT_NE(rowBus.startStub(slowStubArgs(row.options, {"busy.one"})), nullptr);
        Clock::time_point start = Clock::now();
        std::vector<std::unique_ptr<Process>> calls;
        for (int i = 0; i < row.calls; ++i) {
            calls.push_back(std::make_unique<Process>(
                std::vector<std::string>{kOstrel, "call", "busy.one", "1"}, rowBus.options()));
        }
        // The interface query needs no thread, so a full pool is still listed whole.
        EXPECT_EQ(rowBus.ostrel({"list"}), (RunResult{0, listing({{"busy.one", kStubToken}}), ""}));
        for (auto& call : calls) {
            EXPECT_EQ(call->wait(), 0);
        }
        double slowCalls = secondsSince(start) / std::chrono::duration<double>(kSlow).count();
        EXPECT_GE(slowCalls, row.atLeast) << testing::PrintToString(row.options);
        EXPECT_LT(slowCalls, row.below) << testing::PrintToString(row.options);
    }
}

// More slow calls than threads, from many clients at once, all succeed: nothing is refused or
// cut off while the host is busy, so no failure is reported for a call that then runs.
TEST_F(BusyHosts, CallsQueuedBehindABusyPoolAllSucceed) {
    constexpr int kCalls = 6;
    Process* stub = startSlowStub({"--threads", "3"});
    ASSERT_NE(stub, nullptr);
    std::vector<std::unique_ptr<Process>> calls;
    for (int i = 0; i < kCalls; ++i) {
        calls.push_back(startCall(kSlowCode));
    }
    int succeeded = 0;
    for (auto& call : calls) {
        succeeded += call->wait() == 0 ? 1 : 0;
    }
    EXPECT_EQ(succeeded, kCalls);
    int ran = 0;
    while (stub->readLine(milliseconds(500))) {
        ++ran;
    }
    EXPECT_EQ(ran, kCalls) << "each call ran exactly once";
}

struct SameReadRow {
    std::vector<std::string> options;
    std::vector<uint32_t> answerOrder;  // the ids, in the order their answers arrive
};

// A quick call that arrives in the same read as a slow one waits behind it only on a pool of
// one thread: the thread that read both hands the quick one on while the slow one works.
TEST_F(BusyHosts, AQuickCallReadWithASlowOneWaitsOnlyOnAPoolOfOne) {
    const std::vector<SameReadRow> rows = {
        {{}, {kQuickId, kSlowId}},
        {{"--threads", "1"}, {kSlowId, kQuickId}},
    };
    for (const SameReadRow& row : rows) {
        Bus rowBus{kBusyRequestTimeout};
        ASSERT_NE(rowBus.startStub(slowStubArgs(row.options, {"busy.one"})), nullptr);
        RawPeer host = sendSlowThenQuick(rowBus);
        ASSERT_TRUE(host.connected());
        std::vector<uint32_t> order;
        std::optional<RawMessage> reply;
        while (order.size() < row.answerOrder.size() &&
               (reply = host.receive(kBusyRequestTimeout))) {
            EXPECT_EQ(replyArgs(*reply).status, 0);
            order.push_back(replyArgs(*reply).id);
        }
        EXPECT_EQ(order, row.answerOrder) << testing::PrintToString(row.options);
    }
}

// A pool of one thread starts a one-way call read behind a normal one after it, as it does a
// normal call (above).
TEST_F(BusyHosts, APoolOfOneStartsAOneWayCallInTheOrderItArrived) {
    const std::string size = std::to_string(callData().dataSize());
    Process* stub = bus.startStub(slowStubArgs({"--threads", "1"}, {"busy.one"}));
    ASSERT_NE(stub, nullptr);
    RawPeer host = sendSlowThenQuick(bus, kFlagOneWay);
    ASSERT_TRUE(host.connected());
    EXPECT_EQ(stub->readLine(), "busy.one 1 " + size);
    EXPECT_EQ(stub->readLine(2 * kSlow), "busy.one 2 " + size);
}

// A call read together with a slow one and not started when its client closed the connection
// never runs: the client took the close for a failure, and may send it again.
TEST_F(BusyHosts, WhatAClosedConnectionLeftUnstartedNeverRuns) {
    Process* stub = bus.startStub(slowStubArgs({"--threads", "1"}, {"busy.one"}));
    ASSERT_NE(stub, nullptr);
    RawPeer host = sendSlowThenQuick(bus);
    ASSERT_TRUE(host.connected());
    ASSERT_EQ(stub->readLine(), "busy.one 1 " + std::to_string(callData().dataSize()));
    host = RawPeer(UniqueFd());
    EXPECT_EQ(stub->readLine(2 * kSlow), std::nullopt) << "the quick call ran after the close";
}

struct DeferredRow {
    std::vector<std::string> options;
    int32_t status;
    size_t replySize;  // the echo of the code, the flags and 4 bytes of data
};

// An answer kept for later arrives from another thread; a dropped one arrives as -ECANCELED at
// once rather than as a timeout.
TEST_F(BusyHosts, DeferredAnswersArriveOrAreCancelled) {
    const std::vector<DeferredRow> rows = {
        {{"--defer"}, 0, 12},
        {{"--defer", "--delay", "500"}, 0, 12},
        {{"--defer", "--status", "-22"}, -EINVAL, 0},
        {{"--drop-reply"}, DeferredReply::kDroppedReply, 0},
    };
    int service = 0;
    for (const DeferredRow& row : rows) {
        std::string name = "deferred" + std::to_string(service++);
        std::vector<std::string> args = row.options;
        args.push_back(name);
        ASSERT_NE(bus.startStub(args), nullptr);
        sp<IBinder> object = manager->lookupService(String16(name.c_str()));
        ASSERT_NE(object, nullptr);
        Parcel data;
        data.writeInt32(1);
        Parcel reply;
        Clock::time_point start = Clock::now();
        EXPECT_EQ(object->sendTransaction(kQuickCode, data, &reply, 0), row.status) << name;
        EXPECT_EQ(reply.dataSize(), row.replySize) << name;
        EXPECT_LT(Clock::now() - start, kRequestTimeout / 2) << name;
    }
}

// One-way calls of one client to one object run in the order sent, each after the one before
// has returned, while a normal call to the same object runs at once beside them.
TEST_F(BusyHosts, OneWayCallsRunInOrderAndNeedNoAnswer) {
    constexpr uint32_t kMarkerCode = 7;
    const std::vector<uint32_t> oneWayCodes = {kSlowCode, 3, 4, 5, 6};
    Process* stub = startSlowStub();
    ASSERT_NE(stub, nullptr);
    sp<IBinder> object = manager->lookupService(String16("busy.one"));
    ASSERT_NE(object, nullptr);
    Parcel data;
    data.writeInt32(1);
    for (uint32_t code : oneWayCodes) {
        Parcel reply;
        EXPECT_EQ(object->sendTransaction(code, data, &reply, kFlagOneWay), 0);
        EXPECT_EQ(reply.dataSize(), 0u);
    }
    Parcel marker;
    marker.writeInt32(1);
    marker.writeInt32(2);
    Parcel reply;
    ASSERT_EQ(object->sendTransaction(kMarkerCode, marker, &reply, 0), 0);

    std::vector<std::string> lines;
    for (size_t i = 0; i <= oneWayCodes.size(); ++i) {
        lines.push_back(stub->readLine().value_or("(none)"));
    }
    const std::string markerLine = "busy.one 7 8";
    std::vector<std::string> oneWayLines;
    for (const std::string& line : lines) {
        if (line != markerLine) {
            oneWayLines.push_back(line);
        }
    }
    std::vector<std::string> expected;
    for (uint32_t code : oneWayCodes) {
        expected.push_back("busy.one " + std::to_string(code) + " 4");
    }
    EXPECT_EQ(oneWayLines, expected);
    // The slow first one-way call and the normal one may start in either order, but the normal
    // one never waits behind it as the other one-way calls do.
    auto markerAt = std::find(lines.begin(), lines.end(), markerLine);
    EXPECT_LE(markerAt - lines.begin(), 1) << "the normal call waits for no one-way call";
}

// A one-way call to a process that is gone fails as a normal call does.
TEST_F(BusyHosts, OneWayToADeadHostFails) {
    Process* stub = bus.startStub({"doomed"});
    ASSERT_NE(stub, nullptr);
    sp<IBinder> object = manager->lookupService(String16("doomed"));
    ASSERT_NE(object, nullptr);
    stub->signal(SIGKILL);
    ASSERT_TRUE(stub->wait());
    // Once the manager has seen the process go, it holds no end of its connections either.
    while (manager->lookupService(String16("doomed")) != nullptr) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    Parcel data;
    data.writeInt32(1);
    // An end that was still on its way to the process is closed by the kernel a little after
    // the process is gone; until then the transport rightly takes a one-way call.
    int32_t status = 0;
    for (Clock::time_point deadline = Clock::now() + kRequestTimeout;
         status == 0 && Clock::now() < deadline; std::this_thread::sleep_for(milliseconds(10))) {
        status = object->sendTransaction(kQuickCode, data, nullptr, kFlagOneWay);
    }
    EXPECT_TRUE(status == -EPIPE || status == -ECONNRESET) << status;
}

}  // namespace
}  // namespace testing_support
