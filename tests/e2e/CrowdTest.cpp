// Attacks by crowds of other uids (65534, and 30000 and up) on root's services and on the service
// manager, each checked against the property that answers it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "Bus.h"
#include "Echo.h"
#include "ProcStats.h"
#include "corvane/Parcel.h"

namespace testing_support {
namespace {

using std::chrono::milliseconds;

constexpr uid_t kNobody = 65534;
constexpr uid_t kFirstCrowdUid = 30000;

#ifdef OSTREL_SANITIZED
constexpr milliseconds kPrompt{6000};
// The sanitizers hold freed memory back on purpose.
constexpr bool kMeasureMemory = false;
#else
// How long root's commands may take while an attack runs: what "at normal speed" allows.
constexpr milliseconds kPrompt{2000};
constexpr bool kMeasureMemory = true;
#endif
// Only a ceiling for an attacker to set itself up.
constexpr std::chrono::seconds kAttackReadyWait{120};

constexpr size_t kSlowHolders = 24;
// A manager with few descriptors, so that a crowd of a few uids could take them all.
constexpr rlim_t kManagerDescriptors = 4096;
constexpr size_t kPinningUids = 16;
constexpr size_t kPinnedConnections = 256;  // all that one uid may have
// A service as the attacks found it: 1,024 clients and 64 MiB of buffers in all, and a quarter of
// each for any one uid but root.
constexpr rlim_t kServiceDescriptors = 4096;
constexpr size_t kServiceUids = 4;
constexpr size_t kIdleClientsPerUid = 256;
constexpr size_t kLargeClientsPerUid = 2;
// A crowd of uids each at its share of names and connections.
constexpr size_t kMemoryUids = 16;
constexpr size_t kNamesPerUid = 4096;
constexpr size_t kConnectionsPerUid = 256;
// 64 colluding uids, each doing one of the attacks above, all at once.
constexpr size_t kCollidingUids = 64;
struct Share {
    size_t uids;
    std::vector<std::string> attack;
};
// What root's commands may take beyond their time on an idle bus while the crowd attacks.
constexpr milliseconds kCrowdDelay{1000};
// What the manager holds beyond what its peers make it: its own files, and a few for a moment.
constexpr size_t kManagerOwnDescriptors = 32;
constexpr size_t kSlowNameBase = 1000;  // the attacker's first slow holder is slow.1000

class Crowd : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to attack as other uids the services of root";
        }
    }

    // Starts corvane-attacker with args as each of `uids` uids from first, all at once, and
    // waits until every attack is in place; the sum of what they report achieving, or nullopt
    // when one never got ready.
    std::optional<size_t> attack(uid_t first, size_t uids, const std::vector<std::string>& args) {
        std::vector<std::string> argv{kAttacker};
        argv.insert(argv.end(), args.begin(), args.end());
        size_t started = attackers_.size();
        for (uid_t uid = first; uid < first + uids; ++uid) {
            SpawnOptions spawn = bus.options();
            spawn.uid = uid;
            attackers_.push_back(std::make_unique<Process>(argv, spawn));
        }
        return report(started, uids, "ready");
    }

    // The sum of the next report `what N` of count attackers, from the one started first-th.
    std::optional<size_t> report(size_t first, size_t count, const std::string& what) {
        size_t sum = 0;
        for (size_t i = first; i < first + count; ++i) {
            std::optional<std::string> line = attackers_[i]->readLine(kAttackReadyWait);
            if (!line || !line->starts_with(what + " ")) {
                ADD_FAILURE() << "an attacker did not report " << what << ": "
                              << attackers_[i]->drainError();
                return std::nullopt;
            }
            sum += std::stoul(line->substr(what.size() + 1));
        }
        return sum;
    }

    // Prints a figure the test bounds, so that a run shows how far inside its bound it stayed.
    static void measured(const std::string& what, size_t value, const std::string& unit) {
        std::printf("[ measured ] %s: %zu %s\n", what.c_str(), value, unit.c_str());
    }

    // ostrel run by root, given only wait to finish; *took says how long it ran.
    RunResult root(const std::vector<std::string>& args, milliseconds wait, milliseconds* took) {
        std::vector<std::string> argv{kOstrel};
        argv.insert(argv.end(), args.begin(), args.end());
        auto started = Clock::now();
        RunResult result = run(argv, bus.options(), wait);
        *took = std::chrono::duration_cast<milliseconds>(Clock::now() - started);
        return result;
    }

    // Root's check, call and list give their exact answers within kPrompt; the listing holds
    // `listed` names, among them the stub `name`.
    void expectRootServed(const std::string& name, size_t listed) {
        milliseconds took{};
        EXPECT_EQ(root({"check", name}, kPrompt, &took),
                  (RunResult{0, "Service " + name + ": found\n", ""}));
        measured("root's check", took.count(), "ms");
        corvane::Parcel data = callData();
        data.writeInt32(5);
        EXPECT_EQ(root({"call", name, "7", "i32", "5"}, kPrompt, &took),
                  (RunResult{0, echoResult(7, data), ""}));
        measured("root's call", took.count(), "ms");
        RunResult list = root({"list"}, kPrompt, &took);
        measured("root's list", took.count(), "ms");
        EXPECT_EQ(list.status, 0) << list;
        EXPECT_TRUE(list.out.starts_with("Found " + std::to_string(listed) + " services:\n"))
            << list.out.substr(0, 200);
        EXPECT_NE(list.out.find("\t" + name + ": [" + kStubToken + "]\n"), std::string::npos);
    }

    // Ends every attack; the manager sees their connections close.
    void stopAttacks() { attackers_.clear(); }

    Bus bus;

  private:
    // Declared after the bus, so that they go first.
    std::vector<std::unique_ptr<Process>> attackers_;
};

// 24 holders that each read one message a second made every lookup of them wait in the manager,
// one after another, and root's listing ended in a manager timeout.
TEST_F(Crowd, SlowHoldersDoNotFailRootsListing) {
    ASSERT_NE(bus.startStub({"alpha"}), nullptr);
    ASSERT_EQ(attack(kNobody, 1, {"slow", std::to_string(kSlowHolders)}), kSlowHolders);
    std::vector<std::pair<std::string, std::string>> expected{{"alpha", kStubToken}};
    for (size_t i = 0; i < kSlowHolders; ++i) {
        expected.emplace_back("slow." + std::to_string(kSlowNameBase + i), "");
    }
    milliseconds took{};
    RunResult list = root({"list"}, 2 * kRequestTimeout, &took);
    measured("root's list beside slow holders", took.count(), "ms");
    EXPECT_EQ(list, (RunResult{0, listing(expected), ""}));
}

// Uids that each pinned their share of the manager's descriptors took them all between them, and
// root's check and call then timed out.
TEST_F(Crowd, OtherUidsTogetherLeaveRootHalfTheManagersDescriptors) {
    ASSERT_EQ(bus.stopServiceManager(SIGTERM), 0);
    ASSERT_TRUE(bus.startServiceManager(
        {}, SpawnOptions{.limits = {{RLIMIT_NOFILE, kManagerDescriptors}}}));
    ASSERT_NE(bus.startStub({"alpha"}), nullptr);
    pid_t manager = bus.serviceManager().pid();
    ASSERT_TRUE(
        attack(kFirstCrowdUid, kPinningUids, {"pin", std::to_string(kPinnedConnections), "alpha"}));
    measured("manager descriptors under the crowd", openDescriptors(manager),
             "of " + std::to_string(kManagerDescriptors));
    EXPECT_LE(openDescriptors(manager), kManagerDescriptors / 2 + kManagerOwnDescriptors);
    expectRootServed("alpha", 1);
}

// Four uids took all of a root service's clients, or all of its buffers with large requests that
// stopped coming; root's call was then refused, or not answered at all.
TEST_F(Crowd, OtherUidsLeaveRootAShareOfAService) {
    Process& stub =
        bus.spawnStub({"alpha"}, SpawnOptions{.limits = {{RLIMIT_NOFILE, kServiceDescriptors}}});
    ASSERT_EQ(stub.readLine(), "ready");
    std::optional<size_t> large = attack(kFirstCrowdUid, kServiceUids,
                                         {"begin", "alpha", std::to_string(kLargeClientsPerUid),
                                          std::to_string(corvane::kMaxParcelSize)});
    auto started = Clock::now();
    std::optional<size_t> idle = attack(kFirstCrowdUid + kServiceUids, kServiceUids,
                                        {"hold", "alpha", std::to_string(kIdleClientsPerUid)});
    ASSERT_TRUE(large && idle);
    EXPECT_EQ(large, kServiceUids * kLargeClientsPerUid);
    measured("service descriptors under the crowd", openDescriptors(stub.pid()),
             "of " + std::to_string(kServiceDescriptors));
    expectRootServed("alpha", 1);
    // Those that stopped coming are dropped after a request timeout, then those let in after them.
    EXPECT_EQ(report(0, kServiceUids, "dropped"), large);
    measured("stalled large requests all dropped after",
             std::chrono::duration_cast<milliseconds>(Clock::now() - started).count(), "ms");
}

// A crowd of uids at their full share raised the manager to 582 MB, and it kept all of that after
// they left.
TEST_F(Crowd, ManagersMemoryComesBackAfterTheCrowdLeaves) {
    if (!kMeasureMemory) {
        GTEST_SKIP() << "the sanitizers hold freed memory back on purpose";
    }
    ASSERT_NE(bus.startStub({"alpha"}), nullptr);
    pid_t manager = bus.serviceManager().pid();
    size_t descriptors = openDescriptors(manager);
    size_t before = residentKiB(manager);
    ASSERT_TRUE(attack(kFirstCrowdUid, kMemoryUids, {"names", "1", std::to_string(kNamesPerUid)}));
    ASSERT_TRUE(
        attack(kFirstCrowdUid, kMemoryUids, {"pin", std::to_string(kConnectionsPerUid), "alpha"}));
    size_t during = residentKiB(manager);
    stopAttacks();
    measured("manager descriptors once the crowd left",
             awaitDescriptorsAtMost(manager, descriptors, kPrompt),
             "of " + std::to_string(descriptors) + " before");
    expectRootServed("alpha", 1);
    size_t after = awaitResidentAtMost(manager, 2 * before, kPrompt);
    measured("manager resident memory before", before, "KiB");
    measured("manager resident memory under the crowd", during, "KiB");
    measured("manager resident memory after", after, "KiB");
    EXPECT_LE(after, 2 * before);
}

// Every attack above at once, by 64 uids, against a root service and the manager.
TEST_F(Crowd, SixtyFourColludingUidsDelayRootByASecondAtMost) {
    Process& stub =
        bus.spawnStub({"alpha"}, SpawnOptions{.limits = {{RLIMIT_NOFILE, kServiceDescriptors}}});
    ASSERT_EQ(stub.readLine(), "ready");
    milliseconds idle[3]{};
    corvane::Parcel data = callData();
    data.writeInt32(5);
    const std::vector<std::string> commands[3] = {
        {"check", "alpha"}, {"call", "alpha", "7", "i32", "5"}, {"list"}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(root(commands[i], kPrompt, &idle[i]).status, 0);
    }
    const std::string large = std::to_string(corvane::kMaxParcelSize);
    // Large requests first, so that they are let in before idle clients fill the service.
    const std::vector<Share> shares = {
        {4, {"begin", "alpha", "2", large}},
        {1, {"slow", std::to_string(kSlowHolders)}},
        {16, {"pin", std::to_string(kPinnedConnections), "alpha"}},
        {16, {"names", "1", std::to_string(kNamesPerUid)}},
        {kCollidingUids - 37, {"hold", "alpha", std::to_string(kIdleClientsPerUid)}},
    };
    uid_t next = kFirstCrowdUid;
    size_t names = 0;
    for (const Share& share : shares) {
        std::optional<size_t> achieved = attack(next, share.uids, share.attack);
        ASSERT_TRUE(achieved) << share.attack[0];
        names += share.attack[0] == "slow" || share.attack[0] == "names" ? *achieved : 0;
        next += static_cast<uid_t>(share.uids);
    }
    ASSERT_EQ(next, kFirstCrowdUid + kCollidingUids);
    const std::string expected[3] = {
        "Service alpha: found\n", echoResult(7, data),
        "Found " + std::to_string(1 + names) + " services:\n0\talpha: [" + kStubToken + "]\n"};
    for (size_t i = 0; i < 3; ++i) {
        milliseconds took{};
        RunResult result = root(commands[i], kPrompt + kCrowdDelay, &took);
        measured("root's " + commands[i][0] + " idle", idle[i].count(), "ms");
        measured("root's " + commands[i][0] + " under the crowd", took.count(), "ms");
        EXPECT_EQ(result.status, 0) << result;
        EXPECT_TRUE(result.out.starts_with(expected[i])) << result.out.substr(0, 200);
        EXPECT_LE(took, idle[i] + kCrowdDelay);
    }
}

}  // namespace
}  // namespace testing_support
