// Load: many clients at once, and connection churn; the daemon gives back what they took.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "Bus.h"
#include "Echo.h"
#include "ProcStats.h"
#include "RawPeer.h"
#include "Shared.h"
#include "corvane/ServiceManager.h"

namespace testing_support {
namespace {

using std::chrono::milliseconds;

// Five stubs of ten names give 50 services. Eight threads share 2000 runs, and the resident memory
// may grow by at most 1024 KiB.
constexpr size_t kStubs = 5;
constexpr size_t kNamesPerStub = 10;
constexpr int kClients = 8;
constexpr int kRuns = 2000;
constexpr size_t kMemoryGrowthKiB = 1024;

class Load : public ::testing::Test {
  protected:
    pid_t daemonPid() { return bus.serviceManager().pid(); }

    Bus bus;
};

TEST_F(Load, ConcurrentClientsGetExactAnswers) {
    std::vector<std::pair<std::string, std::string>> services;
    // Each stub has its own token, load.IStub0 to load.IStub4, held in args[1]. Names join the
    // stub and name digits: s 2 and n 7 give svc27.
    for (size_t s = 0; s < kStubs; ++s) {
        std::vector<std::string> args{"--token", "load.IStub" + std::to_string(s)};
        for (size_t n = 0; n < kNamesPerStub; ++n) {
            std::string name = "svc" + std::to_string(s) + std::to_string(n);
            args.push_back(name);
            services.emplace_back(name, args[1]);
        }
        ASSERT_NE(bus.startStub(args), nullptr);
    }
    const std::string listed = listing(services);
    // One round first, so that what the daemon keeps for good is in the baseline.
    ASSERT_EQ(bus.ostrel({"list"}).out, listed);
    // Descriptors and memory are measured after that first round, so they form the baseline.
    size_t descriptors = openDescriptors(daemonPid());
    size_t memory = residentKiB(daemonPid());

    // next hands out each run number 0 to 1999 once across all threads. Run 52, for example, does
    // a check (52 % 3 == 1) of services[2], svc02.
    std::atomic<int> next{0};
    std::mutex failures;
    std::vector<std::string> wrong;
    auto client = [&] {
        for (int run = next++; run < kRuns; run = next++) {
            const auto& [name, token] = services[static_cast<size_t>(run) % services.size()];
            RunResult got{};
            RunResult want{};
            switch (run % 3) {
                case 0:
                    got = bus.ostrel({"list"});
                    want = {0, listed, ""};
                    break;
                case 1:
                    got = bus.ostrel({"check", name});
                    want = {0, "Service " + name + ": found\n", ""};
                    break;
                default: {
                    // The run number is both the call's code and its i32 argument. The expected
                    // echo holds the stub's token and that int32.
                    got =
                        bus.ostrel({"call", name, std::to_string(run), "i32", std::to_string(run)});
                    corvane::Parcel data = callData(token.c_str());
                    data.writeInt32(run);
                    want = {0, echoResult(static_cast<uint32_t>(run), data), ""};
                }
            }
            if (!(got == want)) {
                // The mutex guards wrong, which all eight threads may append to.
                std::lock_guard<std::mutex> lock(failures);
                wrong.push_back(::testing::PrintToString(got));
            }
        }
    };
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back(client);
    }
    for (std::thread& thread : clients) {
        thread.join();
    }
    // gtest builds the message only on failure, so wrong.front() is read only when wrong is not
    // empty.
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong answers, the first: " << wrong.front();
    // Waits up to five seconds for the daemon's descriptors to fall back to the baseline, then
    // compares the count returned.
    EXPECT_LE(awaitDescriptorsAtMost(daemonPid(), descriptors, milliseconds(5000)), descriptors);
    // kMeasureMemory is false under the sanitizers, which hold freed memory back.
    if (kMeasureMemory) {
        EXPECT_LE(residentKiB(daemonPid()), memory + kMemoryGrowthKiB);
    }
}

// Lookups can come faster than the service's process takes the connections the daemon makes
// for them; they wait for it rather than fail.
TEST_F(Load, LookupBurstAtABusyServiceNeverFails) {
    // That makes 8 threads times 3000, or 24000 lookups of one name.
    constexpr int kLookupsPerClient = 3000;
    ASSERT_NE(bus.startStub({"busy"}), nullptr);
    // makeDefault points defaultServiceManager() at this bus.
    bus.makeDefault();
    std::atomic<int> failed{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([&failed] {
            corvane::sp<corvane::ServiceManager> manager = corvane::defaultServiceManager();
            corvane::String16 name("busy");
            for (int i = 0; i < kLookupsPerClient; ++i) {
                // A null manager and a null lookup both count as a failure.
                failed += manager == nullptr || manager->lookupService(name) == nullptr ? 1 : 0;
            }
        });
    }
    for (std::thread& thread : clients) {
        thread.join();
    }
    EXPECT_EQ(failed, 0);
}

TEST_F(Load, ConnectionChurn) {
    // The warm-up connections and the list run before the baseline is taken, so that one-time
    // growth is not counted against the churn.
    constexpr int kWarmUp = 1000;
    constexpr int kCycles = 10000;
    auto churn = [&](int cycles) {
        for (int i = 0; i < cycles; ++i) {
            // The peer is destroyed at the end of each iteration, closing its connection.
            RawPeer peer(bus.socketPath());
            ASSERT_TRUE(peer.connected()) << "cycle " << i;
        }
    };
    churn(kWarmUp);
    ASSERT_EQ(bus.ostrel({"list"}).status, 0);
    size_t descriptors = openDescriptors(daemonPid());
    size_t memory = residentKiB(daemonPid());
    churn(kCycles);
    // The raw peers register nothing, so the registry must still be empty.
    EXPECT_EQ(bus.ostrel({"list"}), (RunResult{0, "Found 0 services:\n", ""}));
    // After 10000 connections opened and closed, descriptors must return to the baseline, and
    // memory must stay within the bound.
    EXPECT_LE(awaitDescriptorsAtMost(daemonPid(), descriptors, milliseconds(5000)), descriptors);
    if (kMeasureMemory) {
        EXPECT_LE(residentKiB(daemonPid()), memory + kMemoryGrowthKiB);
    }
}

}  // namespace
}  // namespace testing_support
