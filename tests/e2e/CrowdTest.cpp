// Attacks by crowds of other uids (65534, and 30000 and up) on root's services and on the service
// manager, each checked against the property that answers it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <memory>

#include "Bus.h"
#include "Echo.h"
#include "ProcStats.h"
#include "Shared.h"
#include "corvane/Parcel.h"

namespace testing_support {
namespace {

using std::chrono::milliseconds;
using Times = std::array<milliseconds, 3>;  // of root's check, call and list

constexpr uid_t kFirstCrowdUid = 30000;
// What root's commands may take beyond their time on an idle bus while 64 uids attack. The
// sanitizers slow the listing of the crowd's 65,000 names 5 to 50 times over (3.4 s seen beside
// other tests): there only the answers are checked, and the time guards against a hang.
constexpr milliseconds kCrowdDelay =
    kSanitized ? milliseconds(kListingTimeout) : milliseconds(1000);
constexpr Times kPromptly{kPrompt, kPrompt, kPrompt};
constexpr std::chrono::seconds kAttackReadyWait{120};  // only a ceiling

// The attacks at the sizes that broke the platform: slow holders (their names from slow.1000),
// connections and lookups pinned in the manager, idle clients and large requests that stop
// coming at a service of 1,024 clients, and names.
constexpr size_t kSlowHolders = 24;
constexpr rlim_t kManagerDescriptors = 4096;
constexpr size_t kPinningUids = 16;
const std::string kPinned = "256";
constexpr rlim_t kServiceDescriptors = 4096;
constexpr size_t kServiceUids = 4;
const std::string kIdleClients = "256";
constexpr size_t kLargeClientsPerUid = 2;
const std::string kNames = "4096";
constexpr size_t kCollidingUids = 64;
// What the manager holds beyond what its peers make it: its own files, and a few for a moment.
constexpr size_t kManagerOwnDescriptors = 32;

class Crowd : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to attack as other uids the services of root";
        }
    }

    // Starts corvane-attacker with args as each of `uids` uids from first, all at once, and
    // waits until every attack is in place; the sum of what they report achieving.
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
                ADD_FAILURE() << "no report " << what << ": " << attackers_[i]->drainError();
                return std::nullopt;
            }
            sum += std::stoul(line->substr(what.size() + 1));
        }
        return sum;
    }

    void stopAttacks() { attackers_.clear(); }

    static size_t msSince(Clock::time_point start) {
        return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
    }

    // Root's check, call and list of the stub alpha give their exact answers, each within its
    // bound; the listing holds `listed` names, alpha first. How long each took.
    Times expectRootServed(size_t listed, const Times& bounds = kPromptly) {
        corvane::Parcel data = callData();
        data.writeInt32(5);
        const std::pair<std::vector<std::string>, std::string> rows[] = {
            {{kOstrel, "check", "alpha"}, "Service alpha: found\n"},
            {{kOstrel, "call", "alpha", "7", "i32", "5"}, echoResult(7, data)},
            {{kOstrel, "list"},
             "Found " + std::to_string(listed) + " services:\n0\talpha: [" + kStubToken + "]\n"}};
        Times took{};
        for (size_t i = 0; i < took.size(); ++i) {
            auto started = Clock::now();
            RunResult result = run(rows[i].first, bus.options(), bounds[i]);
            took[i] = milliseconds(msSince(started));
            measured("root's " + rows[i].first[1], took[i].count(), "ms");
            EXPECT_EQ(result.status, 0) << "-1: not done in time\n" << result;
            EXPECT_TRUE(result.out.starts_with(rows[i].second)) << result.out.substr(0, 200);
        }
        return took;
    }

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
    auto started = Clock::now();
    RunResult list = run({kOstrel, "list"}, bus.options(), 2 * kRequestTimeout);
    measured("root's list beside slow holders", msSince(started), "ms");
    EXPECT_EQ(list, (RunResult{0, listing(expected), ""}));
}

// Uids that each pinned their share of the manager's descriptors took them all between them, and
// root's check and call then timed out.
TEST_F(Crowd, OtherUidsTogetherLeaveRootHalfTheManagersDescriptors) {
    ASSERT_EQ(bus.stopServiceManager(SIGTERM), 0);
    ASSERT_TRUE(bus.startServiceManager(
        {}, SpawnOptions{.limits = {{RLIMIT_NOFILE, kManagerDescriptors}}}));
    ASSERT_NE(bus.startStub({"alpha"}), nullptr);
    ASSERT_TRUE(attack(kFirstCrowdUid, kPinningUids, {"pin", kPinned, "alpha"}));
    size_t held = openDescriptors(bus.serviceManager().pid());
    measured("manager descriptors under the crowd", held, "of 4096");
    EXPECT_LE(held, kManagerDescriptors / 2 + kManagerOwnDescriptors);
    expectRootServed(1);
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
    ASSERT_TRUE(
        attack(kFirstCrowdUid + kServiceUids, kServiceUids, {"hold", "alpha", kIdleClients}));
    ASSERT_EQ(large, kServiceUids * kLargeClientsPerUid);
    measured("service descriptors under the crowd", openDescriptors(stub.pid()), "of 4096");
    expectRootServed(1);
    // Dropped after a request timeout without a byte, then those let in after them.
    EXPECT_EQ(report(0, kServiceUids, "dropped"), large);
    measured("stalled large requests all dropped after", msSince(started), "ms");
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
    ASSERT_TRUE(attack(kFirstCrowdUid, kPinningUids, {"names", "1", kNames}));
    ASSERT_TRUE(attack(kFirstCrowdUid, kPinningUids, {"pin", kPinned, "alpha"}));
    size_t during = residentKiB(manager);
    stopAttacks();
    EXPECT_LE(awaitDescriptorsAtMost(manager, descriptors, kPrompt), descriptors);
    expectRootServed(1);
    size_t after = awaitResidentAtMost(manager, 2 * before, kPrompt);
    measured("manager resident memory before, under the crowd and after (KiB)", before,
             std::to_string(during) + " " + std::to_string(after));
    EXPECT_LE(after, 2 * before);
}

// Every attack above at once, by 64 uids, against a root service and the manager.
TEST_F(Crowd, SixtyFourColludingUidsDelayRootByASecondAtMost) {
    Process& stub =
        bus.spawnStub({"alpha"}, SpawnOptions{.limits = {{RLIMIT_NOFILE, kServiceDescriptors}}});
    ASSERT_EQ(stub.readLine(), "ready");
    Times idle = expectRootServed(1);
    // Large requests first, so that they are let in before idle clients fill the service.
    const std::vector<std::pair<size_t, std::vector<std::string>>> shares = {
        {4, {"begin", "alpha", "2", std::to_string(corvane::kMaxParcelSize)}},
        {1, {"slow", std::to_string(kSlowHolders)}},
        {16, {"pin", kPinned, "alpha"}},
        {16, {"names", "1", kNames}},
        {27, {"hold", "alpha", kIdleClients}},
    };
    uid_t next = kFirstCrowdUid;
    size_t names = 0;
    for (const auto& [uids, args] : shares) {
        std::optional<size_t> achieved = attack(next, uids, args);
        ASSERT_TRUE(achieved) << args[0];
        names += args[0] == "slow" || args[0] == "names" ? *achieved : 0;
        next += static_cast<uid_t>(uids);
    }
    ASSERT_EQ(next, kFirstCrowdUid + kCollidingUids);
    expectRootServed(1 + names,
                     {idle[0] + kCrowdDelay, idle[1] + kCrowdDelay, idle[2] + kCrowdDelay});
}

}  // namespace
}  // namespace testing_support
