// Attacks by uid 65534 on what root's platform trusted unchecked: the folders above the socket
// and the policy, the policy file itself, and names a reload no longer allows.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "Bus.h"
#include "Echo.h"
#include "Shared.h"

namespace testing_support {
namespace {

constexpr uid_t kOwner = 4321;
const std::string kManager = "corvane-servicemanager: ";
const RunResult kNoManager{20, "", "ostrel: Unable to get default service manager!\n"};

class Trust : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to attack as uid " << kNobody << " the manager of root";
        }
    }
    static SpawnOptions at(const std::string& socket, std::optional<uid_t> uid = {}) {
        return SpawnOptions{{"CORVANE_SERVICE_MANAGER=" + socket}, uid};
    }
    // A folder in the bus's of owner and mode.
    std::string folder(const std::string& name, uid_t owner, mode_t mode) {
        std::string path = bus.folder() + "/" + name;
        EXPECT_EQ(::mkdir(path.c_str(), 0) | ::chown(path.c_str(), owner, owner) |
                      ::chmod(path.c_str(), mode),
                  0);
        return path;
    }
    // Restarts the bus's manager on a policy of text.
    std::string restartWithPolicy(const std::string& text) {
        std::string path = bus.folder() + "/policy";
        std::ofstream(path) << text;
        EXPECT_EQ(bus.stopServiceManager(SIGTERM), 0);
        EXPECT_TRUE(bus.startServiceManager({"--policy", path}));
        return path;
    }
    // A stub for name as uid: "ready", or what it wrote when it gave up.
    std::string registerAs(uid_t uid, const std::string& name) {
        Process& stub = bus.spawnStub({name}, SpawnOptions{{}, uid});
        return stub.readLine() == "ready" ? "ready" : (stub.wait(), stub.drainError());
    }
    // What poll gave once it gave want, or when a few seconds ran out.
    template <typename Poll>
    static auto await(Poll poll, const decltype(poll())& want) {
        auto end = Clock::now() + std::chrono::seconds(5);
        auto got = poll();
        for (; got != want && Clock::now() < end; got = poll()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return got;
    }

    // The record of holders beside the socket, as it reads now.
    std::string record() {
        std::ostringstream text;
        text << std::ifstream(bus.socketPath() + ".holders").rdbuf();
        return text.str();
    }

    Bus bus;
};

// Rows: how the manager stops before a restart, and the status it ends with.
class TrustRestart : public Trust, public ::testing::WithParamInterface<std::pair<int, int>> {};
INSTANTIATE_TEST_SUITE_P(Trust, TrustRestart,
                         ::testing::Values(std::pair{SIGTERM, 0},
                                           std::pair{SIGKILL, 128 + SIGKILL}));

// A manager at A/bus/sm with A of uid 65534 ran on while 65534 swapped in a fake, and root's
// list and services believed the fake.
TEST_F(Trust, ASocketOthersCouldReplaceIsNeverBelieved) {
    std::string theirs = folder("A", kNobody, 0755);
    ASSERT_EQ(::mkdir((theirs + "/bus").c_str(), 0755), 0);
    RunResult real = run({kServiceManager, "--socket", theirs + "/bus/sm"});
    measured("the real manager at A/bus/sm", std::to_string(real.status) + " " + real.err);
    EXPECT_EQ(real, (RunResult{1, "",
                               kManager + "socket folder " + theirs +
                                   " belongs to uid 65534, so other users could "
                                   "replace the socket; refusing to use it\n"}));

    // The fake, started in a folder of its own and moved into one everyone may write.
    std::string open = folder("open", 0, 0777) + "/sm";
    Process fake({kServiceManager, "--socket", theirs + "/sm"}, at(theirs + "/sm", kNobody));
    ASSERT_EQ(fake.readLine(), "ready");  // before its service looks for it
    Process fakeService({kStub, "fake.everything"}, at(theirs + "/sm", kNobody));
    ASSERT_EQ(fakeService.readLine(), "ready");
    ASSERT_EQ(run({"/bin/mv", theirs + "/sm", open}, at(open, kNobody)).status, 0);
    RunResult list = run({kOstrel, "list"}, at(open));
    measured("root's list of the fake", list.out + list.err);
    EXPECT_EQ(list, kNoManager);
    EXPECT_EQ(run({kStub, "root.thing"}, at(open)).err,
              "corvane-stub: refusing the service manager at " + open +
                  ": it runs as uid 65534 and the socket folder " + bus.folder() +
                  "/open is writable by everyone (mode 0777)\ncorvane-stub: cannot reach the "
                  "service manager at " +
                  open + ": Operation not permitted\n");

    // A host whose manager gave way to one it cannot trust says why once, and keeps trying.
    Process* host = bus.startStub({"alpha"});
    ASSERT_NE(host, nullptr);
    ASSERT_EQ(bus.stopServiceManager(SIGKILL), 128 + SIGKILL);
    ASSERT_EQ(::rename(open.c_str(), bus.socketPath().c_str()) |
                  ::lchown(bus.socketPath().c_str(), kOwner, kOwner),
              0);
    std::string said = "corvane-stub: refusing the service manager at " + bus.socketPath() +
                       ": it runs as uid 65534 but the socket belongs to uid 4321\n";
    EXPECT_EQ(await([&] { return host->drainError(); }, said), said);
    ASSERT_EQ(::unlink(bus.socketPath().c_str()), 0);
    ASSERT_TRUE(bus.startServiceManager());
    const std::string found = "Service alpha: found\n";
    EXPECT_EQ(await([&] { return bus.ostrel({"check", "alpha"}).out; }, found), found);
    EXPECT_EQ(host->drainError(), "") << "said once, not at every retry";
}

// A policy symlinked to /proc/PID/cmdline of a process named "\nallow * *\n#" let uid 65534
// register system.critical after SIGHUP.
TEST_F(Trust, PolicyIsReadOnlyFromAPlainFileOfATrustedFolder) {
    std::string policy = restartWithPolicy("allow nobody nobody.*\n");
    Process lure({"/bin/bash", "-c", "exec -a \"$0\" sleep 60", "\nallow * *\n#"});
    std::string cmdline = "/proc/" + std::to_string(lure.pid()) + "/cmdline";
    ASSERT_EQ(await([&] { return std::ifstream(cmdline).peek(); }, '\n'), '\n');
    std::string copy = bus.folder() + "/copy";
    std::ofstream(copy) << std::ifstream(cmdline).rdbuf();
    ASSERT_EQ(::unlink(policy.c_str()) | ::symlink(cmdline.c_str(), policy.c_str()), 0);
    bus.serviceManager().signal(SIGHUP);
    std::string said = kManager + policy + ":0: a symbolic link, which is not followed\n";
    EXPECT_EQ(await([&] { return bus.serviceManager().drainError(); }, said), said);
    std::string outcome = registerAs(kNobody, "system.critical");
    measured("uid 65534 registering system.critical after SIGHUP", outcome);
    EXPECT_EQ(outcome, "corvane-stub: cannot register system.critical: Permission denied\n");
    for (const auto& [path, reason] : std::vector<std::pair<std::string, std::string>>{
             {cmdline, ":0: on procfs, not an ordinary file system"},
             {"/sys/kernel/uevent_seqnum", ":0: on sysfs, not an ordinary file system"},
             {copy, ":3: the line holds a NUL byte"}}) {
        EXPECT_EQ(run({kServiceManager, "--socket", bus.folder() + "/2", "--policy", path}),
                  (RunResult{1, "", kManager + path + reason + "\n"}));
    }
}

// After a reload that no longer allowed uid 65534 its demo.payments, it kept the name and the
// owner the new policy named got EPERM.
TEST_F(Trust, ReloadTakesBackWhatTheNewPolicyRefuses) {
    std::string policy = restartWithPolicy("allow nobody demo.*\n");
    Process& holder = bus.spawnStub({"demo.payments", "demo.other"}, SpawnOptions{{}, kNobody});
    ASSERT_EQ(holder.readLine(), "ready");
    std::ofstream(policy) << "allow " << kOwner << " demo.payments\n";
    bus.serviceManager().signal(SIGHUP);
    RunResult list = await([&] { return bus.ostrel({"list"}); }, {0, "Found 0 services:\n", ""});
    measured("root's list after the reload", list.out);
    EXPECT_EQ(list, (RunResult{0, "Found 0 services:\n", ""}));
    EXPECT_EQ(registerAs(kNobody, "demo.payments"),
              "corvane-stub: cannot register demo.payments: Permission denied\n");
    std::string owner = registerAs(kOwner, "demo.payments");
    measured("the owner's registration after the reload", owner);
    EXPECT_EQ(owner, "ready");

    // The old holder learns it when it registers again, with the next manager.
    ASSERT_EQ(bus.stopServiceManager(SIGTERM), 0);
    ASSERT_TRUE(bus.startServiceManager({"--policy", policy}));
    std::string told;
    await([&] { return (told += holder.drainError()).find("demo.other") != told.npos; }, true);
    EXPECT_TRUE(
        told.starts_with("corvane-stub: the service manager refused to register "
                         "demo.payments again: Permission denied\n"))
        << told;
}

// After a restart, after a crash too, uid 65534 registered root's system.critical and a uid's
// demo.thing before their hosts came back, and kept them.
TEST_P(TrustRestart, ARestartGivesEachNameBackToItsHolder) {
    auto [signal, status] = GetParam();
    Process* root = bus.startStub({"system.critical"});
    Process& owner = bus.spawnStub({"demo.thing"}, SpawnOptions{{}, kOwner});
    ASSERT_TRUE(root != nullptr && owner.readLine() == "ready");
    const std::string held = "0 system.critical\n4321 demo.thing\n";
    ASSERT_EQ(await([&] { return record(); }, held), held) << "kept current while running";
    ASSERT_EQ(bus.stopServiceManager(signal), status);
    ASSERT_TRUE(bus.startServiceManager());
    for (const char* name : {"system.critical", "demo.thing"}) {
        std::string outcome = registerAs(kNobody, name);
        measured(std::string("uid 65534 registering ") + name + " right after the restart",
                 outcome);
        // Refused as kept for its holder, or as held again already.
        EXPECT_TRUE(outcome.starts_with(std::string("corvane-stub: cannot register ") + name))
            << outcome;
    }
    for (const char* name : {"system.critical", "demo.thing"}) {
        std::string found = std::string("Service ") + name + ": found\n";
        EXPECT_EQ(await([&] { return bus.ostrel({"check", name}).out; }, found), found);
    }

    // A name root took over stays root's across a restart; the old holder says so, and gets
    // it back once root lets go.
    Process* taker = bus.startStub({"demo.thing"});
    ASSERT_NE(taker, nullptr);
    const std::string taken = "0 demo.thing\n0 system.critical\n";
    ASSERT_EQ(await([&] { return record(); }, taken), taken);
    ASSERT_EQ(bus.stopServiceManager(signal), status);
    ASSERT_TRUE(bus.startServiceManager());
    std::string said =
        "corvane-stub: the service manager refused to register demo.thing again: "
        "Permission denied\n";
    EXPECT_EQ(await([&] { return owner.drainError(); }, said), said);
    taker->signal(SIGTERM);
    ASSERT_EQ(taker->wait(), 0);
    EXPECT_EQ(await([&] { return bus.ostrel({"call", "demo.thing", "1"}).status; }, 0), 0);
    EXPECT_EQ(owner.readLine(), "demo.thing 1 " + std::to_string(callData().dataSize()));
}

// A name kept for a holder that never came back stayed in the record after the window, so a
// later crash kept it from everyone again.
TEST_F(Trust, ANameWhoseHolderNeverCameBackLeavesTheRecordWhenTheWindowCloses) {
    Process& owner = bus.spawnStub({"demo.gone"}, SpawnOptions{{}, kOwner});
    ASSERT_EQ(owner.readLine(), "ready");
    const std::string held = "4321 demo.gone\n";
    ASSERT_EQ(await([&] { return record(); }, held), held);
    ASSERT_EQ(bus.stopServiceManager(SIGKILL), 128 + SIGKILL);
    owner.signal(SIGKILL);
    owner.wait();
    ASSERT_TRUE(bus.startServiceManager());
    EXPECT_EQ(record(), held) << "kept while the window is open";
    EXPECT_EQ(await([&] { return record(); }, std::string()), "");
}

}  // namespace
}  // namespace testing_support
