// Attacks by uid 65534 on what root's platform once trusted unchecked: the folders above the
// socket and the policy, the policy file itself, and names a reload no longer allows.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "Bus.h"

namespace testing_support {
namespace {

using std::chrono::milliseconds;

constexpr uid_t kNobody = 65534;
constexpr uid_t kOwner = 4321;
constexpr mode_t kPrivate = 0755;
constexpr mode_t kOpen = 0777;
constexpr mode_t kPolicyMode = 0644;
constexpr std::chrono::seconds kSettleWait{5};
constexpr milliseconds kRetryPause{10};
const std::string kManagerPrefix = "corvane-servicemanager: ";
const std::string kNoManager = "ostrel: Unable to get default service manager!\n";

class Trust : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to attack as uid " << kNobody << " the manager of root";
        }
    }

    // Prints what the attack achieved, its last line end dropped.
    static void measured(const std::string& what, std::string value) {
        if (value.ends_with('\n')) {
            value.pop_back();
        }
        std::printf("[ measured ] %s: %s\n", what.c_str(), value.c_str());
    }

    static SpawnOptions at(const std::string& socket, std::optional<uid_t> uid = {}) {
        return SpawnOptions{{"CORVANE_SERVICE_MANAGER=" + socket}, uid};
    }

    // A folder in the bus's, of the owner and mode given.
    std::string folder(const std::string& name, uid_t owner, mode_t mode) {
        std::string path = bus.folder() + "/" + name;
        EXPECT_EQ(::mkdir(path.c_str(), mode), 0);
        EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }

    std::string writePolicy(const std::string& text) {
        std::string path = bus.folder() + "/policy";
        std::ofstream(path, std::ios::trunc) << text;
        EXPECT_EQ(::chmod(path.c_str(), kPolicyMode), 0);
        return path;
    }

    // corvane-stub for name as uid until it is ready or gives up: "ready", or its errors.
    std::string registerAs(uid_t uid, const std::string& name) {
        Process& stub = bus.spawnStub({name}, SpawnOptions{{}, uid});
        if (stub.readLine() == "ready") {
            return "ready";
        }
        stub.wait();
        return stub.drainError();
    }

    // Everything process wrote to standard error until it holds want, or the wait ran out.
    static std::string awaitError(Process& process, const std::string& want) {
        std::string text;
        for (auto deadline = Clock::now() + kSettleWait;
             text.find(want) == std::string::npos && Clock::now() < deadline;
             std::this_thread::sleep_for(kRetryPause)) {
            text += process.drainError();
        }
        return text;
    }

    Bus bus;
};

// A manager at A/bus/sm, with A of uid 65534, ran on while 65534 swapped a fake in, and root
// believed the fake; now such a path is refused, and so is a manager its clients cannot trust.
TEST_F(Trust, SocketBelowAFolderOfAnotherUserIsNeverBelieved) {
    std::string theirs = folder("A", kNobody, kPrivate);
    std::string socket = theirs + "/bus/sm";
    ASSERT_EQ(::mkdir((theirs + "/bus").c_str(), kPrivate), 0);
    RunResult refused = run({kServiceManager, "--socket", socket});
    measured("real manager's exit status at A/bus/sm", std::to_string(refused.status));
    EXPECT_EQ(refused, (RunResult{1, "",
                                  kManagerPrefix + "socket folder " + theirs +
                                      " belongs to uid 65534, so other users could replace the "
                                      "socket; refusing to use it\n"}));

    // The attacker's manager and service, in a folder of its own and then moved elsewhere.
    std::string own = folder("nobody", kNobody, kPrivate);
    std::string fake = own + "/sm";
    Process fakeManager({kServiceManager, "--socket", fake}, at(fake, kNobody));
    ASSERT_EQ(fakeManager.readLine(), "ready");
    Process fakeService({kStub, "fake.everything"}, at(fake, kNobody));
    ASSERT_EQ(fakeService.readLine(), "ready");

    std::string open = folder("open", 0, kOpen);
    struct Row {
        std::string socket;
        std::function<void()> setUp;
        std::string doubt;
    };
    const std::vector<Row> rows = {
        {open + "/sm",
         [&] {
             EXPECT_EQ(run({"/bin/mv", fake, open + "/sm"}, at(fake, kNobody)).status, 0);
         },
         "it runs as uid 65534 and the socket folder " + open +
             " is writable by everyone (mode 0777)"},
        {fake,
         [&] {
             EXPECT_EQ(::rename((open + "/sm").c_str(), fake.c_str()), 0);
             EXPECT_EQ(::lchown(fake.c_str(), kOwner, kOwner), 0);
         },
         "it runs as uid 65534 but the socket belongs to uid 4321"},
    };
    for (const Row& row : rows) {
        row.setUp();
        RunResult list = run({kOstrel, "list"}, at(row.socket));
        measured("fake names root's list shows (" + row.socket + ")",
                 std::to_string(list.out.find("fake.everything") != std::string::npos));
        EXPECT_EQ(list, (RunResult{20, "", kNoManager}));
        EXPECT_EQ(run({kStub, "root.service"}, at(row.socket)),
                  (RunResult{1, "",
                             "corvane-stub: refusing the service manager at " + row.socket + ": " +
                                 row.doubt + "\ncorvane-stub: cannot reach the service " +
                                 "manager at " + row.socket + ": Operation not permitted\n"}));
    }
}

// A root service whose manager was replaced by one it cannot trust says so, keeps serving, and
// registers again once a manager it can trust answers.
TEST_F(Trust, HostRefusesAnUntrustedManagerAndKeepsRetrying) {
    Process* stub = bus.startStub({"alpha"});
    ASSERT_NE(stub, nullptr);
    ASSERT_EQ(bus.stopServiceManager(SIGKILL), 128 + SIGKILL);
    std::string own = folder("nobody", kNobody, kPrivate);
    Process fakeManager({kServiceManager, "--socket", own + "/sm"}, at(own + "/sm", kNobody));
    ASSERT_EQ(fakeManager.readLine(), "ready");
    // Where only a careless root could have put it: the fake at the real path, given to 4321.
    ASSERT_EQ(::rename((own + "/sm").c_str(), bus.socketPath().c_str()), 0);
    ASSERT_EQ(::lchown(bus.socketPath().c_str(), kOwner, kOwner), 0);
    std::string said = "corvane-stub: refusing the service manager at " + bus.socketPath() +
                       ": it runs as uid 65534 but the socket belongs to uid 4321\n";
    EXPECT_EQ(awaitError(*stub, said), said);
    EXPECT_EQ(run({kOstrel, "check", "alpha"}, bus.options()), (RunResult{20, "", kNoManager}));

    ASSERT_EQ(::unlink(bus.socketPath().c_str()), 0);
    ASSERT_TRUE(bus.startServiceManager());
    RunResult check;
    for (auto deadline = Clock::now() + kSettleWait;
         (check = bus.ostrel({"check", "alpha"})).out != "Service alpha: found\n" &&
         Clock::now() < deadline;
         std::this_thread::sleep_for(kRetryPause)) {
    }
    EXPECT_EQ(check, (RunResult{0, "Service alpha: found\n", ""}));
    EXPECT_EQ(stub->drainError(), "") << "said once, not at every retry";
}

// A symlink to /proc/PID/cmdline of a process whose argv[0] is "\nallow * *\n#" let uid 65534
// register system.critical after SIGHUP; now no way to that text is read as a policy.
TEST_F(Trust, PolicyIsReadOnlyFromAPlainFileOfATrustedFolder) {
    std::string policy = writePolicy("allow nobody nobody.*\n");
    ASSERT_EQ(bus.stopServiceManager(SIGTERM), 0);
    ASSERT_TRUE(bus.startServiceManager({"--policy", policy}));
    const std::string refusal =
        "corvane-stub: cannot register system.critical: Permission denied\n";
    ASSERT_EQ(registerAs(kNobody, "system.critical"), refusal);

    const std::string text = "\nallow * *\n#";
    Process lure({"/bin/bash", "-c", "exec -a \"$0\" sleep 60", text});
    std::string cmdline = "/proc/" + std::to_string(lure.pid()) + "/cmdline";
    for (auto deadline = Clock::now() + kSettleWait;
         std::ifstream(cmdline).peek() != '\n' && Clock::now() < deadline;
         std::this_thread::sleep_for(kRetryPause)) {
    }
    std::string copy = bus.folder() + "/copy";
    std::ofstream(copy) << std::ifstream(cmdline).rdbuf();
    std::string theirs = folder("theirs", kNobody, kPrivate);
    std::filesystem::copy_file(policy, theirs + "/policy");
    const std::vector<std::pair<std::string, std::string>> rows = {
        {policy, ":0: a symbolic link, which is not followed"},
        {cmdline, ":0: on procfs, not an ordinary file system"},
        {copy, ":3: the line holds a NUL byte"},
        {theirs + "/policy",
         ":0: folder " + theirs + " belongs to uid 65534, so other users could replace the policy"},
    };
    ASSERT_EQ(::unlink(policy.c_str()), 0);
    ASSERT_EQ(::symlink(cmdline.c_str(), policy.c_str()), 0);
    bus.serviceManager().signal(SIGHUP);
    std::string said = kManagerPrefix + policy + rows[0].second + "\n";
    EXPECT_EQ(awaitError(bus.serviceManager(), said), said);
    std::string outcome = registerAs(kNobody, "system.critical");
    measured("uid 65534's registration of system.critical after SIGHUP", outcome);
    EXPECT_EQ(outcome, refusal);
    for (const auto& [path, reason] : rows) {
        EXPECT_EQ(run({kServiceManager, "--socket", bus.folder() + "/second", "--policy", path}),
                  (RunResult{1, "", kManagerPrefix + path + reason + "\n"}));
    }
}

// After a reload that no longer allowed uid 65534 its demo.payments, it kept the name and the
// owner the new policy named got EPERM; now the name goes, and the holder is told when it asks.
TEST_F(Trust, ReloadTakesBackWhatTheNewPolicyRefuses) {
    std::string policy = writePolicy("allow nobody demo.*\n");
    ASSERT_EQ(bus.stopServiceManager(SIGTERM), 0);
    ASSERT_TRUE(bus.startServiceManager({"--policy", policy}));
    Process& holder = bus.spawnStub({"demo.payments", "demo.other"}, SpawnOptions{{}, kNobody});
    ASSERT_EQ(holder.readLine(), "ready");

    writePolicy("allow " + std::to_string(kOwner) + " demo.payments\n");
    bus.serviceManager().signal(SIGHUP);
    RunResult check;
    for (auto deadline = Clock::now() + kSettleWait;
         (check = bus.ostrel({"check", "demo.payments"})).out !=
             "Service demo.payments: not found\n" &&
         Clock::now() < deadline;
         std::this_thread::sleep_for(kRetryPause)) {
    }
    measured("root's check of demo.payments after the reload", check.out);
    EXPECT_EQ(check, (RunResult{0, "Service demo.payments: not found\n", ""}));
    EXPECT_EQ(bus.ostrel({"list"}), (RunResult{0, "Found 0 services:\n", ""}));
    EXPECT_EQ(registerAs(kNobody, "demo.payments"),
              "corvane-stub: cannot register demo.payments: Permission denied\n");
    std::string owner = registerAs(kOwner, "demo.payments");
    measured("the rightful owner's registration after the reload", owner);
    EXPECT_EQ(owner, "ready");
    EXPECT_EQ(bus.ostrel({"check", "demo.payments"}).out, "Service demo.payments: found\n");

    // The old holder learns it when it registers again, at the next manager.
    ASSERT_EQ(bus.stopServiceManager(SIGTERM), 0);
    ASSERT_TRUE(bus.startServiceManager({"--policy", policy}));
    const std::string told =
        "corvane-stub: the service manager refused to register demo.payments "
        "again: Permission denied\n";
    std::string said = awaitError(holder, "demo.other again");
    EXPECT_NE(said.find(told), std::string::npos) << said;
    EXPECT_TRUE(holder.running());
}

}  // namespace
}  // namespace testing_support
