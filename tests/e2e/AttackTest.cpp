// Attacks by another local user (uid 65534) on root's services and on the service manager, each
// checked against the property that answers it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "Bus.h"
#include "Echo.h"
#include "ProcStats.h"
#include "Shared.h"
#include "corvane/Parcel.h"

namespace testing_support {
namespace {

using std::chrono::milliseconds;

// How long a holder that stopped reading may hold others up, on top of kPrompt.
constexpr milliseconds kStalledHolderDelay{1000};
// How soon after a new manager's ready line every live service is listed again.
constexpr milliseconds kReregistrationWait{1000};
// Only a ceiling: the names flood takes 3 s as built and 24 s under the sanitizers on an idle
// machine, and a loaded one runs several times slower.
constexpr std::chrono::seconds kAttackReadyWait{300};

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * kKiB;
constexpr size_t kManagerGrowthBound = 64 * kMiB;
// 64 MiB of buffered input in total, plus what waits for clients that never read.
constexpr size_t kServiceGrowthBound = 128 * kMiB;
constexpr rlim_t kManagerDescriptors = 16384;
constexpr rlim_t kManagerAddressSpace = 256 * kMiB;
constexpr rlim_t kServiceDescriptors = 1024;

// The attacks, at the sizes that broke the platform before it held against them.
constexpr int kFloodPairs = 40;
constexpr int kNameConnections = 4;
constexpr int kNamesPerConnection = 65536;
constexpr int kHeldLookups = 1100;
constexpr int kSendingClients = 40;
constexpr size_t kSentBytes = corvane::kMaxParcelSize - 8;  // the echo of it still fits

class Attacks : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to attack as uid " << kNobody << " the services of root";
        }
    }

    pid_t managerPid() { return bus.serviceManager().pid(); }

    // Starts corvane-attacker as uid 65534 and waits until its attack is in place; what it
    // reports having achieved, or nullopt when it never got ready.
    std::optional<size_t> attack(const std::vector<std::string>& args) {
        std::vector<std::string> argv{kAttacker};
        argv.insert(argv.end(), args.begin(), args.end());
        SpawnOptions spawn = bus.options();
        spawn.uid = kNobody;
        attackers_.push_back(std::make_unique<Process>(argv, spawn));
        std::optional<std::string> line = attackers_.back()->readLine(kAttackReadyWait);
        if (!line || !line->starts_with("ready ")) {
            ADD_FAILURE() << "the attacker did not get ready: " << attackers_.back()->drainError();
            return std::nullopt;
        }
        return std::stoul(line->substr(6));
    }

    // ostrel run by root, given only kPrompt to finish.
    RunResult root(const std::vector<std::string>& args, milliseconds wait = kPrompt) {
        std::vector<std::string> argv{kOstrel};
        argv.insert(argv.end(), args.begin(), args.end());
        return run(argv, bus.options(), wait);
    }

    // Root's check, call and list give their exact answers in time; the listing holds
    // `listed` names, among them the service `name` with the stub's token.
    void expectRootServed(const std::string& name, size_t listed) {
        EXPECT_EQ(root({"check", name}), (RunResult{0, "Service " + name + ": found\n", ""}));
        corvane::Parcel data = callData();
        data.writeInt32(5);
        EXPECT_EQ(root({"call", name, "7", "i32", "5"}), (RunResult{0, echoResult(7, data), ""}));
        RunResult list = root({"list"});
        EXPECT_EQ(list.status, 0) << "status -1: not done in time";
        EXPECT_EQ(list.err, "");
        EXPECT_TRUE(list.out.starts_with("Found " + std::to_string(listed) + " services:\n"))
            << list.out.substr(0, 200);
        EXPECT_NE(list.out.find("\t" + name + ": [" + kStubToken + "]\n"), std::string::npos);
    }

    Bus bus;

  private:
    // Declared after the bus, so that they go first.
    std::vector<std::unique_ptr<Process>> attackers_;
};

// Any uid could claim a free name, and root's calls then reached the squatter.
TEST_F(Attacks, SquattingANameThePolicyGivesNobody) {
    std::string policy = bus.folder() + "/policy";
    std::filesystem::copy_file(SHIPPED_POLICY, policy);
    ASSERT_EQ(::chmod(policy.c_str(), 0644), 0);
    ASSERT_EQ(bus.stopServiceManager(SIGTERM), 0);
    ASSERT_TRUE(bus.startServiceManager({"--policy", policy}));

    Process& squatter = bus.spawnStub({"system.audio"}, SpawnOptions{{}, kNobody});
    EXPECT_EQ(squatter.wait(), 1);
    EXPECT_EQ(squatter.readLine(milliseconds(0)), std::nullopt) << "no ready line";
    EXPECT_EQ(squatter.drainError(),
              "corvane-stub: cannot register system.audio: Permission denied\n");

    Process* owner = bus.startStub({"system.audio"});
    ASSERT_NE(owner, nullptr);
    EXPECT_EQ(root({"call", "system.audio", "1"}).status, 0);
    EXPECT_EQ(owner->readLine(), "system.audio 1 " + std::to_string(callData().dataSize()));
}

// A service saw every caller as root: the identity came from the socket the manager made.
TEST_F(Attacks, CallerIdentityComesFromTheKernel) {
    Process* stub = bus.startStub({"--show-caller", "alpha"});
    ASSERT_NE(stub, nullptr);
    std::string line = "alpha 3 " + std::to_string(callData().dataSize());

    SpawnOptions asNobody = bus.options();
    asNobody.uid = kNobody;
    Process caller({kOstrel, "call", "alpha", "3"}, asNobody);
    EXPECT_EQ(caller.wait(), 0);
    EXPECT_EQ(stub->readLine(), line + " uid=65534 gid=65534 pid=" + std::to_string(caller.pid()));

    Process rootCaller({kOstrel, "call", "alpha", "3"}, bus.options());
    EXPECT_EQ(rootCaller.wait(), 0);
    EXPECT_EQ(stub->readLine(), line + " uid=0 gid=0 pid=" + std::to_string(rootCaller.pid()));
}

// Pairs of a holder that never reads and a client flooding lookups that never reads its
// answers filled every descriptor of the manager; root then found nothing.
TEST_F(Attacks, LookupFloodPinsAtMostAQuarterOfTheManagersDescriptors) {
    ASSERT_EQ(bus.stopServiceManager(SIGTERM), 0);
    ASSERT_TRUE(bus.startServiceManager(
        {}, SpawnOptions{.limits = {{RLIMIT_NOFILE, kManagerDescriptors}}}));
    ASSERT_NE(bus.startStub({"alpha"}), nullptr);

    std::optional<size_t> registered = attack({"flood", std::to_string(kFloodPairs), "alpha"});
    ASSERT_TRUE(registered);
    size_t limit = descriptorLimit(managerPid());
    EXPECT_EQ(limit, kManagerDescriptors);
    measured("manager descriptors under the flood", openDescriptors(managerPid()),
             "of " + std::to_string(limit));
    EXPECT_LT(openDescriptors(managerPid()), limit / 4);
    ASSERT_NE(bus.startStub({"beta"}), nullptr) << "root can still register";
    expectRootServed("alpha", 2 + *registered);
    EXPECT_LT(openDescriptors(managerPid()), limit / 4);
}

// Four connections of 65,536 long names each took the manager from 2.7 MB to 320 MB.
TEST_F(Attacks, NamesFloodGrowsTheManagerByLessThan64MiB) {
    ASSERT_NE(bus.startStub({"alpha"}), nullptr);
    size_t before = residentKiB(managerPid());
    std::optional<size_t> registered =
        attack({"names", std::to_string(kNameConnections), std::to_string(kNamesPerConnection)});
    ASSERT_TRUE(registered);
    measured("names the attacker registered", *registered, "");
    measured("manager resident memory before", before, "KiB");
    measured("manager resident memory after", residentKiB(managerPid()), "KiB");
    if (kMeasureMemory) {
        EXPECT_LT(residentKiB(managerPid()), before + kManagerGrowthBound / kKiB);
    }
    expectRootServed("alpha", 1 + *registered);
}

// Under `ulimit -v 256M` the names flood made the manager die of std::bad_alloc, and every
// service with it.
TEST_F(Attacks, ManagerUnderAnAddressSpaceLimitSurvivesTheFloods) {
    if (!kMeasureMemory) {
        GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
    }
    ASSERT_EQ(bus.stopServiceManager(SIGTERM), 0);
    ASSERT_TRUE(
        bus.startServiceManager({}, SpawnOptions{.limits = {{RLIMIT_AS, kManagerAddressSpace}}}));
    Process* stub = bus.startStub({"alpha"});
    ASSERT_NE(stub, nullptr);

    std::optional<size_t> names =
        attack({"names", std::to_string(kNameConnections), std::to_string(kNamesPerConnection)});
    std::optional<size_t> flooded = attack({"flood", std::to_string(kFloodPairs), "alpha"});
    ASSERT_TRUE(names && flooded);
    EXPECT_TRUE(bus.serviceManager().running()) << bus.serviceManager().drainError();
    EXPECT_TRUE(stub->running());
    expectRootServed("alpha", 1 + *names + *flooded);
}

// 1,100 lookups held open used up a service's descriptors, and the next truncated descriptor
// message made it exit.
TEST_F(Attacks, HeldLookupsDoNotExhaustAService) {
    Process& stub =
        bus.spawnStub({"alpha"}, SpawnOptions{.limits = {{RLIMIT_NOFILE, kServiceDescriptors}}});
    ASSERT_EQ(stub.readLine(), "ready");
    std::optional<size_t> held = attack({"hold", "alpha", std::to_string(kHeldLookups)});
    ASSERT_TRUE(held);
    measured("connections the attacker holds", *held, "of " + std::to_string(kHeldLookups));
    measured("service descriptors", openDescriptors(stub.pid()),
             "of " + std::to_string(kServiceDescriptors));
    EXPECT_TRUE(stub.running()) << stub.drainError();
    expectRootServed("alpha", 1);
    EXPECT_EQ(stub.readLine(), "alpha 7 " + std::to_string(callData().dataSize() + 4));
}

// 40 clients sending 8 MiB each and never reading took a service to 1.27 GB.
TEST_F(Attacks, ClientsThatSendAndNeverReadDoNotBloatAService) {
    Process* stub = bus.startStub({"alpha"});
    ASSERT_NE(stub, nullptr);
    size_t before = residentKiB(stub->pid());
    std::optional<size_t> sent =
        attack({"send", "alpha", std::to_string(kSendingClients), std::to_string(kSentBytes)});
    ASSERT_TRUE(sent);
    measured("bytes the attacker got in", *sent, "");
    measured("service resident memory before", before, "KiB");
    measured("service resident memory after", residentKiB(stub->pid()), "KiB");
    EXPECT_TRUE(stub->running()) << stub->drainError();
    if (kMeasureMemory) {
        EXPECT_LT(residentKiB(stub->pid()), before + kServiceGrowthBound / kKiB)
            << *sent << " bytes sent";
    }
    expectRootServed("alpha", 1);
}

// One registrant that stopped reading its manager connection made root's listing show [] for
// everyone's services after 10 s, and left the client's manager handle broken.
TEST_F(Attacks, RegistrantThatStopsReadingDelaysOthersBriefly) {
    ASSERT_NE(bus.startStub({"alpha"}), nullptr);
    ASSERT_NE(bus.startStub({"zeta"}), nullptr);
    ASSERT_TRUE(attack({"stall", "mid.stalled"}));
    auto started = Clock::now();
    RunResult list = root({"list"}, kPrompt + kStalledHolderDelay);
    measured("root's list beside a stalled holder",
             std::chrono::duration_cast<milliseconds>(Clock::now() - started).count(), "ms");
    EXPECT_EQ(
        list,
        (RunResult{0, listing({{"alpha", kStubToken}, {"mid.stalled", ""}, {"zeta", kStubToken}}),
                   ""}));
    EXPECT_EQ(root({"check", "mid.stalled"}, kPrompt + kStalledHolderDelay),
              (RunResult{0, "Service mid.stalled: found\n", ""}))
        << "registered, even if it cannot take a connection now";
    expectRootServed("zeta", 3);
}

// With the socket in a folder another user could write, the manager's chmod after bind
// followed a symlink swapped in by that user.
TEST_F(Attacks, SocketFolderThatOthersCanWriteIsRefused) {
    std::string folder = bus.folder() + "/open";
    std::string socket = folder + "/servicemanager";
    std::string secret = bus.folder() + "/secret";
    std::ofstream(secret) << "root's";
    ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
    ASSERT_EQ(::mkdir(folder.c_str(), 0777), 0);
    // The attacker's symlink, waiting where the socket would go.
    ASSERT_EQ(::symlink(secret.c_str(), socket.c_str()), 0);
    ASSERT_EQ(::lchown(socket.c_str(), kNobody, kNobody), 0);

    const std::string refused = "corvane-servicemanager: socket folder " + folder;
    const std::string why = ", so other users could replace the socket; refusing to use it\n";
    struct Case {
        mode_t mode;
        uid_t owner;
        gid_t group;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {0777, 0, 0, " is writable by everyone (mode 0777)"},
        {01777, 0, 0,
         " is writable by everyone (mode 1777) and its entry servicemanager belongs to uid 65534"},
        {0775, 0, kNobody, " is writable by group 65534 (mode 0775)"},
        {0755, kNobody, kNobody, " belongs to uid 65534"},
    };
    for (const Case& folderCase : cases) {
        ASSERT_EQ(::chown(folder.c_str(), folderCase.owner, folderCase.group), 0);
        ASSERT_EQ(::chmod(folder.c_str(), folderCase.mode), 0);
        EXPECT_EQ(run({kServiceManager, "--socket", socket}),
                  (RunResult{1, "", refused + folderCase.reason + why}));
    }
    struct stat info {};
    ASSERT_EQ(::stat(secret.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u) << "the target kept its mode";
}

// Restarting the manager made every service exit and the registry come back empty.
TEST_F(Attacks, ManagerRestartLosesNoService) {
    Process* alpha = bus.startStub({"alpha"});
    Process* beta = bus.startStub({"--token", "beta.IToken", "beta"});
    ASSERT_TRUE(alpha != nullptr && beta != nullptr);
    Process& gamma = bus.spawnStub({"gamma"}, SpawnOptions{{}, kNobody});
    ASSERT_EQ(gamma.readLine(), "ready");
    const RunResult everyone{
        0, listing({{"alpha", kStubToken}, {"beta", "beta.IToken"}, {"gamma", kStubToken}}), ""};
    ASSERT_EQ(root({"list"}), everyone);

    ASSERT_EQ(bus.stopServiceManager(SIGKILL), 128 + SIGKILL);
    ASSERT_TRUE(bus.startServiceManager());
    auto ready = Clock::now();
    auto deadline = ready + kReregistrationWait;
    RunResult listed = root({"list"});
    while (listed != everyone && Clock::now() < deadline) {
        listed = root({"list"}, std::chrono::ceil<milliseconds>(deadline - Clock::now()));
    }
    measured("every service listed again after the new manager's ready",
             std::chrono::duration_cast<milliseconds>(Clock::now() - ready).count(), "ms");
    EXPECT_EQ(listed, everyone);
    for (Process* stub : {alpha, beta, &gamma}) {
        EXPECT_TRUE(stub->running()) << stub->drainError();
    }
}

}  // namespace
}  // namespace testing_support
