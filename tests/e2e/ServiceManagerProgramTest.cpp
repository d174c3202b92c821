// The service manager as a program: its options, its policy file and SIGHUP, its socket's mode.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "Bus.h"
#include "Echo.h"
#include "Shared.h"

namespace testing_support {
namespace {

using std::chrono::milliseconds;

// A uid the policy below allows only the exact name "taken"; the group test also runs it with the
// nobody gid, so that one uid is tried both with and without a group rule.
constexpr uid_t kStranger = 4321;
// Owner-writable only, because the manager refuses a policy file that everyone can write (see the
// 0666 case below). The chmod applies it whatever the umask was when the file was created.
constexpr mode_t kPolicyMode = 0644;
// Bounds both the polling after SIGHUP and the wait for the manager's error output; the retries
// are kRetryPause apart.
constexpr std::chrono::seconds kReloadWait{5};
constexpr milliseconds kRetryPause{10};

// Every usage error prints this text on standard error right after its one-line message. The help
// text starts with it.
const std::string kUsage =
    "usage: corvane-servicemanager [--socket PATH] [--policy FILE]\n"
    "       corvane-servicemanager --help | --version\n";
const std::string kHelp =
    kUsage +
    "Options:\n"
    "  --socket PATH  listen at PATH (default: $CORVANE_SERVICE_MANAGER, else\n"
    "                 /run/corvane/servicemanager)\n"
    "  --policy FILE  let uids other than root register only the names FILE "
    "allows;\n"
    "                 SIGHUP reads FILE again\n"
    "  -h, --help     print this help and exit\n"
    "  --version      print the version and exit\n";
const std::string kPermissionDenied = "Permission denied";

class ManagerProgram : public ::testing::Test {
  protected:
    // Always writes the same path and truncates it. Rewriting the file and then sending SIGHUP
    // therefore makes the manager read the new text from the path it was started with.
    std::string writePolicy(const std::string& text) {
        std::string path = bus.folder() + "/policy";
        std::ofstream(path, std::ios::trunc) << text;
        ::chmod(path.c_str(), kPolicyMode);
        return path;
    }

    // Restarts the bus's manager with the policy at path.
    void restartWithPolicy(const std::string& path) {
        // The bus's manager starts without --policy, so it is stopped, with exit status 0
        // expected, and started again. An ASSERT failure here returns only from this helper, not
        // from the calling test.
        ASSERT_EQ(bus.stopServiceManager(SIGTERM), 0);
        ASSERT_TRUE(bus.startServiceManager({"--policy", path}));
    }

    // Runs corvane-stub for name as uid (and gid) until it is ready or gives up: "ready", or
    // what it wrote to standard error.
    std::string registerAs(uid_t uid, const std::string& name) {
        // The empty first member keeps the default for that option; uid sets who the stub runs as.
        // When the stub fails, the wait lets it exit, so all of its standard error can be read.
        Process& stub = bus.spawnStub({name}, SpawnOptions{{}, uid});
        if (stub.readLine() == "ready") {
            return "ready";
        }
        stub.wait();
        return stub.drainError();
    }

    // The exact line a stub prints when registration fails. The reason text shows which check
    // refused the name.
    static std::string refusal(const std::string& name, const std::string& reason) {
        return "corvane-stub: cannot register " + name + ": " + reason + "\n";
    }

    // What the manager wrote to standard error, once it wrote anything.
    std::string awaitManagerError() {
        // Returns an empty string if nothing arrives within kReloadWait. The caller's comparison
        // then fails instead of hanging.
        std::string text;
        for (auto deadline = Clock::now() + kReloadWait; text.empty() && Clock::now() < deadline;
             std::this_thread::sleep_for(kRetryPause)) {
            text = bus.serviceManager().drainError();
        }
        return text;
    }

    // GTEST_SKIP ends only the function it is in, so each test skips for itself.
    static bool isRoot() { return ::geteuid() == 0; }
    static constexpr const char* kNeedsRoot = "needs root to register as other uids";

    Bus bus;
};

// Help and version exit 0 and print only to standard output. Every usage error below exits 2 and
// prints only to standard error.
TEST_F(ManagerProgram, HelpVersionAndUsageErrors) {
    EXPECT_EQ(run({kServiceManager, "--help"}), (RunResult{0, kHelp, ""}));
    EXPECT_EQ(run({kServiceManager, "-h"}), (RunResult{0, kHelp, ""}));
    EXPECT_EQ(run({kServiceManager, "--version"}),
              (RunResult{0, std::string("corvane-servicemanager ") + PROJECT_VERSION + "\n", ""}));
    // Each row holds the arguments after the program name and the message expected for them. The
    // "=" form of --socket is rejected as unknown. The last row shows that an error found before
    // --help still wins.
    const std::vector<std::pair<std::vector<std::string>, std::string>> errors = {
        {{"--x"}, "unknown option '--x'"},
        {{"-v"}, "unknown option '-v'"},
        {{"--socket=/tmp/s"}, "unknown option '--socket=/tmp/s'"},
        {{"--socket"}, "option '--socket' needs a value"},
        {{"--socket", "/tmp/s", "--policy"}, "option '--policy' needs a value"},
        {{"stray"}, "unexpected argument 'stray'"},
        {{"--policy", "/p", "--bogus", "--help"}, "unknown option '--bogus'"},
    };
    for (const auto& [args, message] : errors) {
        std::vector<std::string> argv{kServiceManager};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_EQ(run(argv),
                  (RunResult{2, "", "corvane-servicemanager: " + message + "\n" + kUsage}))
            << ::testing::PrintToString(args);
    }
}

TEST_F(ManagerProgram, MissingOrMalformedPolicyStopsTheStart) {
    std::string socket = bus.folder() + "/second";
    std::string missing = bus.folder() + "/missing";
    EXPECT_EQ(
        run({kServiceManager, "--socket", socket, "--policy", missing}),
        (RunResult{1, "",
                   "corvane-servicemanager: " + missing + ":0: No such file or directory\n"}));
    std::string malformed = writePolicy("# fine so far\nallow * ok.*\nallow someone\n");
    EXPECT_EQ(
        run({kServiceManager, "--socket", socket, "--policy", malformed}),
        (RunResult{1, "",
                   "corvane-servicemanager: " + malformed + ":3: expected 'allow WHO NAME'\n"}));
    ASSERT_EQ(::chmod(malformed.c_str(), 0666), 0);
    EXPECT_EQ(run({kServiceManager, "--socket", socket, "--policy", malformed}),
              (RunResult{1, "",
                         "corvane-servicemanager: " + malformed +
                             ":0: other users could change it: it is writable by everyone (mode "
                             "0666)\n"}));
    EXPECT_FALSE(std::filesystem::exists(socket));
}

TEST_F(ManagerProgram, PolicyDecidesWhoRegistersAndTakeoverStaysRootsOrTheHolders) {
    if (!isRoot()) {
        GTEST_SKIP() << kNeedsRoot;
    }
    // Three kinds of WHO: a user name, "@" with a gid for a group, and a numeric uid. A NAME
    // ending in ".*" is a prefix, and the others are exact names.
    restartWithPolicy(
        writePolicy("allow nobody nobody.*\n"
                    "allow @" +
                    std::to_string(kNobody) +
                    " shared.*\n"
                    "allow " +
                    std::to_string(kStranger) + " taken\n"));
    EXPECT_EQ(registerAs(0, "system.anything"), "ready") << "root needs no rule";
    EXPECT_EQ(registerAs(kNobody, "nobody.thing"), "ready");
    EXPECT_EQ(registerAs(kNobody, "system.thing"), refusal("system.thing", kPermissionDenied));
    // "nobody.*" admits "nobody.thing" but not "nobody" itself, because the dot is part of the
    // prefix.
    EXPECT_EQ(registerAs(kNobody, "nobody"), refusal("nobody", kPermissionDenied))
        << "the prefix includes its dot";

    // A uid of its own with the group's gid: allowed by the group alone.
    Process& byGroup = bus.spawnStub({"shared.x"}, SpawnOptions{.uid = kStranger, .gid = kNobody});
    EXPECT_EQ(byGroup.readLine(), "ready") << byGroup.drainError();
    // registerAs gives the stub its uid as its gid too, so without the nobody gid no rule admits
    // kStranger for shared.*.
    EXPECT_EQ(registerAs(kStranger, "shared.y"), refusal("shared.y", kPermissionDenied));

    // Allowed by the policy, yet the name is root's: the takeover rule still says no.
    ASSERT_NE(bus.startStub({"taken"}), nullptr);
    // The policy admits kStranger for "taken", but root already holds that name. The error text
    // differs from "Permission denied", which tells the takeover check apart from the policy
    // check.
    EXPECT_EQ(registerAs(kStranger, "taken"), refusal("taken", "Operation not permitted"));
    // Only the accepted registrations are listed, in name order. "taken" keeps root's holder.
    EXPECT_EQ(bus.ostrel({"list"}).out, listing({{"nobody.thing", kStubToken},
                                                 {"shared.x", kStubToken},
                                                 {"system.anything", kStubToken},
                                                 {"taken", kStubToken}}));
}

TEST_F(ManagerProgram, SighupReadsThePolicyAgainAndKeepsTheOldOneWhenTheNewIsBad) {
    if (!isRoot()) {
        GTEST_SKIP() << kNeedsRoot;
    }
    std::string path = writePolicy("allow nobody first.*\n");
    restartWithPolicy(path);
    // Before the reload, only first.* is allowed for nobody.
    EXPECT_EQ(registerAs(kNobody, "second.a"), refusal("second.a", kPermissionDenied));

    writePolicy("allow nobody second.*\n");
    bus.serviceManager().signal(SIGHUP);
    std::string outcome;
    // The reload happens asynchronously after the signal, so registration is retried until it
    // succeeds or kReloadWait passes. Each try spawns a new stub.
    for (auto deadline = Clock::now() + kReloadWait;
         (outcome = registerAs(kNobody, "second.a")) != "ready" && Clock::now() < deadline;
         std::this_thread::sleep_for(kRetryPause)) {
    }
    EXPECT_EQ(outcome, "ready") << "the new rule took effect";
    EXPECT_EQ(registerAs(kNobody, "first.a"), refusal("first.a", kPermissionDenied))
        << "the old rule is gone";

    writePolicy("allow nobody second.*\nallow nobody\n");
    bus.serviceManager().signal(SIGHUP);
    EXPECT_EQ(awaitManagerError(),
              "corvane-servicemanager: " + path + ":2: expected 'allow WHO NAME'\n");
    EXPECT_EQ(registerAs(kNobody, "second.b"), "ready") << "the previous policy still holds";

    // With the file gone, the reload reports a line-0 error. The manager keeps running under the
    // policy it last read successfully.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    bus.serviceManager().signal(SIGHUP);
    EXPECT_EQ(awaitManagerError(),
              "corvane-servicemanager: " + path + ":0: No such file or directory\n");
    EXPECT_EQ(registerAs(kNobody, "second.c"), "ready");
    EXPECT_EQ(registerAs(kNobody, "first.c"), refusal("first.c", kPermissionDenied));
    EXPECT_TRUE(bus.serviceManager().running());
}

// The bus's default manager has no --policy. SIGHUP then leaves registrations intact, still
// accepts new ones, and writes nothing to standard error.
TEST_F(ManagerProgram, SighupWithoutAPolicyChangesNothing) {
    ASSERT_NE(bus.startStub({"alpha"}), nullptr);
    bus.serviceManager().signal(SIGHUP);
    EXPECT_EQ(bus.ostrel({"list"}), (RunResult{0, listing({{"alpha", kStubToken}}), ""}));
    EXPECT_NE(bus.startStub({"beta"}), nullptr);
    EXPECT_TRUE(bus.serviceManager().running());
    EXPECT_EQ(bus.serviceManager().drainError(), "");
}

// The socket is born with its mode, whatever mask the manager was started with.
TEST_F(ManagerProgram, SocketIsReachableByAllWhateverTheUmask) {
    // A umask of 077 would leave a socket created with default permissions at 0700. The old umask
    // is restored before the ASSERT, so a failed start cannot leave it changed for later tests.
    mode_t previous = ::umask(077);
    ASSERT_EQ(bus.stopServiceManager(SIGTERM), 0);
    bool started = bus.startServiceManager();
    ::umask(previous);
    ASSERT_TRUE(started);
    struct stat info {};
    // lstat reports the socket itself, not a link target. The 07777 mask keeps the special bits,
    // so they must be clear as well.
    ASSERT_EQ(::lstat(bus.socketPath().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0666u);
}

}  // namespace
}  // namespace testing_support
