// Service hosts through the library: shared connections, callers, dying and hung hosts inside a
// pipelined listing, and life across a restart of the service manager.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "Bus.h"
#include "Echo.h"
#include "ProcStats.h"
#include "RawPeer.h"
#include "Shared.h"
#include "corvane/Parcel.h"
#include "corvane/ServiceManager.h"
#include "corvane/String8.h"
#include "corvane/UniqueFd.h"
#include "transport/Socket.h"
#include "transport/Timeouts.h"

namespace testing_support {
namespace {

using namespace corvane;
using std::chrono::milliseconds;

constexpr uint32_t kCode = 7;
// How soon a new manager must list the services that outlived the old one.
constexpr milliseconds kRelistBound{1000};
// Long enough for a host to try several times to reach its manager again.
constexpr milliseconds kReconnectingSpan{2000};
// Well under the request timeout a stalled host kept its clients waiting, and far above a
// call's cost.
constexpr double kPromptCallSeconds = 0.5 * kRequestTimeout.count();

class Hosts : public LibraryClient {
  protected:
    sp<IBinder> lookup(const std::string& name) {
        return manager->lookupService(String16(name.c_str()));
    }

    static int32_t call(const sp<IBinder>& object) {
        Parcel data;
        data.writeInt32(1);
        Parcel reply;
        return object->sendTransaction(kCode, data, &reply, 0);
    }

    // Stops the bus's manager and listens at its path in its place, with no backlog.
    UniqueFd listenInManagersPlace() {
        sockaddr_un address;
        if (bus.stopServiceManager(SIGKILL) != 128 + SIGKILL ||
            ::unlink(bus.socketPath().c_str()) != 0 ||
            !fillAddress(bus.socketPath().c_str(), &address)) {
            return UniqueFd();
        }
        UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) !=
                0 ||
            ::listen(listener.get(), 0) != 0) {
            return UniqueFd();
        }
        return listener;
    }

    struct Listed {
        std::vector<size_t> order;
        std::vector<std::string> tokens;
        std::vector<bool> more;
        int32_t status;
        double seconds;
    };

    Listed listTokens(const Vector<String16>& names) {
        Listed listed{};
        auto started = std::chrono::steady_clock::now();
        listed.status = manager->fetchInterfaceTokens(
            names, started, [&](size_t index, const String16& token, bool more) {
                listed.order.push_back(index);
                listed.tokens.push_back(String8(token).c_str());
                listed.more.push_back(more);
            });
        listed.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        return listed;
    }

    Process* startStub(std::vector<std::string> options, const std::vector<std::string>& names) {
        options.insert(options.end(), names.begin(), names.end());
        return bus.startStub(options);
    }

    static size_t occurrences(const std::string& text, const std::string& part) {
        size_t count = 0;
        for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) {
            ++count;
        }
        return count;
    }

    static std::vector<std::string> numbered(const std::string& prefix, int count) {
        std::vector<std::string> names;
        for (int i = 0; i < count; ++i) {
            char suffix[16];  // room for any int, which -Wformat-truncation checks
            std::snprintf(suffix, sizeof(suffix), "%03d", i);
            names.push_back(prefix + suffix);
        }
        return names;
    }
};

TEST_F(Hosts, LookupsOfOneHostShareOneConnection) {
    Process* stub = bus.startStub({"a", "b", "c"});
    ASSERT_NE(stub, nullptr);
    ASSERT_EQ(call(lookup("a")), 0);
    size_t hostBefore = openDescriptors(stub->pid());
    size_t managerBefore = openDescriptors(bus.serviceManager().pid());
    std::vector<sp<IBinder>> held;
    for (int round = 0; round < 50; ++round) {
        for (const char* name : {"a", "b", "c"}) {
            held.push_back(lookup(name));
            ASSERT_NE(held.back(), nullptr);
            ASSERT_EQ(call(held.back()), 0);
        }
    }
    // Connections that other clients closed meanwhile may only lower the counts.
    EXPECT_LE(openDescriptors(stub->pid()), hostBefore);
    EXPECT_LE(openDescriptors(bus.serviceManager().pid()), managerBefore);
}

TEST_F(Hosts, ObjectsLearnWhoCalls) {
    Process* stub = bus.startStub({"--show-caller", "echo"});
    ASSERT_NE(stub, nullptr);
    sp<IBinder> echo = lookup("echo");
    ASSERT_NE(echo, nullptr);
    ASSERT_EQ(call(echo), 0);
    EXPECT_EQ(stub->readLine(), "echo 7 4 uid=" + std::to_string(::getuid()) +
                                    " gid=" + std::to_string(::getgid()) +
                                    " pid=" + std::to_string(::getpid()));
}

TEST_F(Hosts, ADeadHostFailsEveryObjectOfItAtOnce) {
    ASSERT_NE(bus.startStub({"--exit-on-call", "first", "second"}), nullptr);
    sp<IBinder> first = lookup("first");
    sp<IBinder> second = lookup("second");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(call(first), -ECONNRESET);
    int32_t status = call(second);
    EXPECT_TRUE(status == -ECONNRESET || status == -EPIPE) << status;
    EXPECT_LT(std::chrono::steady_clock::now() - started, kRequestTimeout / 2);
}

TEST_F(Hosts, AListingReportsInOrderAroundHungAndDeadHosts) {
    std::vector<std::string> live = numbered("n", 120);
    ASSERT_NE(bus.startStub(live), nullptr);
    // Names that sort between the live ones, each hung or dead host holding a few.
    size_t hung = 0;
    for (int host = 0; host < 4; ++host) {
        std::vector<std::string> hungNames = numbered("n" + std::to_string(2 * host) + "5h", 2);
        hung += hungNames.size();
        ASSERT_NE(startStub({"--hang"}, hungNames), nullptr);
    }
    Process* dying = bus.startStub(numbered("n07d", 5));
    ASSERT_NE(dying, nullptr);

    Vector<String16> names;
    ASSERT_EQ(manager->listServices(&names), 0);
    ASSERT_EQ(names.size(), live.size() + hung + 5);
    dying->signal(SIGKILL);
    ASSERT_TRUE(dying->wait().has_value());

    Listed listed = listTokens(names);
    ASSERT_EQ(listed.status, 0);
    ASSERT_EQ(listed.order.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        ASSERT_EQ(listed.order[i], i);
        std::string name = String8(names[i]).c_str();
        bool answers = name.find('h') == std::string::npos && name.find('d') == std::string::npos;
        EXPECT_EQ(listed.tokens[i], answers ? kStubToken : "") << name;
    }
    // Every hung host waits out one timeout at the same time, not one after another.
    EXPECT_LT(listed.seconds, 2 * kRequestTimeout.count());
}

TEST_F(Hosts, ServicesOutliveTheirManagerAndAreListedAgainByTheNextOne) {
    Process* stub = bus.startStub({"alpha", "beta"});
    ASSERT_NE(stub, nullptr);
    sp<IBinder> alpha = lookup("alpha");
    ASSERT_NE(alpha, nullptr);
    ASSERT_EQ(bus.stopServiceManager(SIGKILL), 128 + SIGKILL);

    EXPECT_EQ(call(alpha), 0) << "clients already connected are still served";
    sp<IBinder> none;
    int32_t failed = manager->getService(String16("alpha"), &none);
    EXPECT_NE(failed, 0);
    EXPECT_NE(failed, -ENOENT) << "a missing manager is not a missing name";

    ASSERT_TRUE(bus.startServiceManager());
    auto ready = std::chrono::steady_clock::now();
    Vector<String16> names;
    while (std::chrono::steady_clock::now() - ready < kRelistBound) {
        if (manager->listServices(&names) == 0 && names.size() == 2) {
            break;
        }
        ::usleep(20000);
    }
    ASSERT_EQ(names.size(), 2u) << "listed again within " << kRelistBound.count() << " ms";
    sp<IBinder> again;
    ASSERT_EQ(manager->getService(String16("beta"), &again), 0) << "the same handle recovered";
    EXPECT_EQ(call(again), 0);
    EXPECT_TRUE(stub->running());
}

// More hung services than the listing keeps requests in flight cost one timeout, not one per
// window of them; and the report before each wait says that none follows at once.
TEST_F(Hosts, ManyHungServicesAreWaitedOutTogether) {
    constexpr int kHung = 150;
    ASSERT_NE(startStub({"--hang"}, numbered("h", kHung)), nullptr);
    constexpr int kLiveOnEachSide = 20;
    std::vector<std::string> live = numbered("a", kLiveOnEachSide);
    std::vector<std::string> late = numbered("z", kLiveOnEachSide);
    live.insert(live.end(), late.begin(), late.end());
    ASSERT_NE(bus.startStub(live), nullptr);

    Vector<String16> names;
    ASSERT_EQ(manager->listServices(&names), 0);
    ASSERT_EQ(names.size(), live.size() + kHung);
    Listed listed = listTokens(names);
    ASSERT_EQ(listed.status, 0);
    ASSERT_EQ(listed.order.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        ASSERT_EQ(listed.order[i], i);
        bool answers = String8(names[i]).c_str()[0] != 'h';
        EXPECT_EQ(listed.tokens[i], answers ? kStubToken : "") << i;
    }
    EXPECT_FALSE(listed.more[kLiveOnEachSide - 1]) << "the listing waits after it";
    EXPECT_FALSE(listed.more.back()) << "the listing is done";
    EXPECT_LT(listed.seconds, 2 * kRequestTimeout.count());
}

// Tokens that arrived behind a hung service were all kept until it timed out: a service with
// long tokens under many names made `ostrel list` hold hundreds of megabytes. Threat 4: so were
// the answers to every query already sent, however many hosts they came from.
TEST_F(Hosts, TokensWaitingBehindAHungServiceStayBounded) {
    constexpr size_t kTokenLength = 120000;  // about as long as a command line takes
    constexpr long kPeakBoundKiB = 64 * 1024;
    ASSERT_NE(bus.startStub({"--hang", "a"}), nullptr);
    const std::string token(kTokenLength, 'T');
    const struct {
        int hosts;
        int names;  // of each
        std::vector<std::string> options;
    } rows[] = {
        {1, 600, {"--token", token}},
        // Late answers, so that queries to every name are sent before the first token comes.
        {16, 33, {"--token", token, "--delay", std::to_string(250 * kSlowdown), "--threads", "32"}},
    };
    for (const auto& row : rows) {
        for (int host = 0; host < row.hosts; ++host) {
            std::string prefix = "b" + std::to_string(row.hosts) + "h" + std::to_string(host);
            ASSERT_NE(startStub(row.options, numbered(prefix + "n", row.names)), nullptr);
        }
        RunResult result = bus.ostrel({"list"});
        // Only the listings have ended among this test's children.
        rusage children{};
        ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &children), 0);
        std::printf("[ measured ] peak of the listings so far: %ld KiB\n", children.ru_maxrss);
        if (kMeasureMemory) {
            EXPECT_LT(children.ru_maxrss, kPeakBoundKiB);
        }
        ASSERT_EQ(result.status, 0);
        EXPECT_EQ(result.out.find("\n0\ta: []\n"), result.out.find('\n'));
        // Under a sanitizer, hosts may not get through every large token within their wait.
        if (kMeasureMemory) {
            EXPECT_TRUE(result.out.ends_with(": [" + token + "]\n"));
        }
        // A token is listed whole or not at all.
        EXPECT_EQ(occurrences(result.out, "[T"), occurrences(result.out, "[" + token + "]"));
    }
}

// A listing sent a service a query for each of its names at once and timed each from then, so
// a service answering them one after another, slowly but steadily, was given up on for the
// names at the end of its line: on a loaded machine, healthy services were listed without
// their tokens.
TEST_F(Hosts, AServiceAnsweringInTurnIsListedWhole) {
    constexpr int kNames = 80;
    // 3.2 s in all, times the slowdown: past one timeout, well within a host's wait
    constexpr int kAnswerMs = 40 * kSlowdown;
    static_assert(kNames * milliseconds(kAnswerMs) > kRequestTimeout, "a line outlasts a query");
    std::vector<std::string> names = numbered("s", kNames);
    ASSERT_NE(startStub({"--delay", std::to_string(kAnswerMs), "--threads", "1"}, names), nullptr);

    std::vector<std::pair<std::string, std::string>> expected;
    for (const std::string& name : names) {
        expected.emplace_back(name, kStubToken);
    }
    EXPECT_EQ(bus.ostrel({"list"}), (RunResult{0, listing(expected), ""}));
}

// A service answering steadily, each query within its timeout, held a listing up for as long
// as it had names: one user's 4,096 names, each answered just in time, could make every
// listing take 20 minutes.
TEST_F(Hosts, OneServiceHoldsAListingUpForItsHostWaitAtMost) {
    constexpr int kNames = 450;
    // The 32 queries sent at once are answered in a third of a timeout, which leaves room for
    // a loaded machine.
    constexpr milliseconds kAnswer{20 * kSlowdown};
    static_assert(3 * 32 * kAnswer < kRequestTimeout &&
                  kNames * kAnswer > kHostWait + kRequestTimeout);
    ASSERT_NE(startStub({"--delay", std::to_string(kAnswer.count()), "--threads", "1"},
                        numbered("s", kNames)),
              nullptr);

    RunResult result = bus.ostrel({"list"});
    ASSERT_EQ(result.status, 0);
    size_t pastOneTimeout = result.out.find("110\ts110: [" + std::string(kStubToken) + "]\n");
    EXPECT_NE(pastOneTimeout, std::string::npos) << "answered past one timeout";
    EXPECT_TRUE(result.out.ends_with("449\ts449: []\n"))
        << result.out.substr(result.out.size() - 200);
}

// Threat 3: hosts of another uid answering every query just within its timeout held root's
// listing for as long as they had names (84.5 s for 42 hosts of 96 names, 9.3 s per answer).
TEST_F(Hosts, SlowHostsOfAnotherUidCannotHoldAListingPastItsBound) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to serve names as uid 65534 to root";
    }
    constexpr int kHosts = 20;
    constexpr int kNamesPerHost = 96;  // three rounds of queries, listed whole within a host's wait
    constexpr milliseconds kPace{1500};
    constexpr milliseconds kListing{4000};
    static_assert(kPace < kRequestTimeout && 3 * kPace < kHostWait);
    ::setenv(kListingTimeoutVariable, std::to_string(kListing.count()).c_str(), 1);
    for (int host = 0; host < kHosts; ++host) {
        std::vector<std::string> args{"--delay", std::to_string(kPace.count()), "--threads", "32"};
        for (const std::string& name : numbered("h" + std::to_string(100 + host), kNamesPerHost)) {
            args.push_back(name);
        }
        ASSERT_EQ(bus.spawnStub(args, SpawnOptions{.uid = kNobody}).readLine(), "ready");
    }
    auto started = std::chrono::steady_clock::now();
    RunResult result = bus.ostrel({"list"});
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("[ measured ] listing of %d slow names: %.1f s, %zu with their token\n",
                kHosts * kNamesPerHost, seconds, occurrences(result.out, kStubToken));
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_LT(seconds, std::chrono::duration<double>(kListing + kPace).count());
    EXPECT_EQ(occurrences(result.out, "\n"), 1u + kHosts * kNamesPerHost) << "a line per name";
    EXPECT_TRUE(result.out.ends_with("\th119095: []\n"));
}

// A reader that stopped for longer than a request may take, as a pager does, made the listing
// give up on the service it was waiting for, though that service had answered at once.
TEST_F(Hosts, AReaderThatPausesCostsNoServiceItsTokens) {
    constexpr size_t kTokenLength = 100000;  // answers that outgrow what a socket holds
    constexpr int kNames = 100;
    std::vector<std::string> names = numbered("p", kNames);
    std::string token(kTokenLength, 'T');
    ASSERT_NE(startStub({"--token", token}, names), nullptr);

    Process list({kOstrel, "list"}, bus.options());
    std::this_thread::sleep_for(kRequestTimeout + std::chrono::seconds(2));
    EXPECT_EQ(list.readLine(), "Found " + std::to_string(kNames) + " services:");
    int whole = 0;
    for (int i = 0; i < kNames; ++i) {
        std::optional<std::string> line = list.readLine();
        whole += line == std::to_string(i) + "\t" + names[i] + ": [" + token + "]" ? 1 : 0;
    }
    EXPECT_EQ(whole, kNames);
    EXPECT_EQ(list.wait(), 0);
}

// Large requests that found the host full went on being read and charged while they waited
// to be let in, until the waiting ones held all the host would buffer and none could ever be
// let in: the host stopped answering large requests for good, from every client.
TEST_F(Hosts, LargeRequestsBeyondWhatTheHostBuffersAreAllAnswered) {
    constexpr int kClients = 16;  // each with three echoes of 8 MiB on the way
    constexpr size_t kEchoed = kMaxParcelSize - 2 * sizeof(int32_t);  // its echo just fits
    ASSERT_NE(bus.startStub({"alpha"}), nullptr);
    Process echoes({kAttacker, "echo", "alpha", std::to_string(kClients), std::to_string(kEchoed)},
                   bus.options());
    EXPECT_EQ(echoes.readLine(), "ready " + std::to_string(kClients));
}

// A manager that hung with its backlog full made a host that was connecting to it again stop
// serving its clients for up to 10 s.
TEST_F(Hosts, AManagerWithAFullBacklogDoesNotStallAHostsClients) {
    Process* stub = bus.startStub({"alpha"});
    ASSERT_NE(stub, nullptr);
    sp<IBinder> alpha = lookup("alpha");
    ASSERT_NE(alpha, nullptr);
    UniqueFd listener = listenInManagersPlace();
    ASSERT_TRUE(listener);
    std::vector<UniqueFd> queued;
    int32_t status = 0;
    while (status == 0) {
        UniqueFd fd;
        status = connectToPath(bus.socketPath().c_str(), &fd, FullBacklog::kFail);
        queued.push_back(std::move(fd));
    }
    ASSERT_EQ(status, -EAGAIN) << "the listener's backlog is full";

    double slowest = 0;
    auto end = std::chrono::steady_clock::now() + kReconnectingSpan;
    while (std::chrono::steady_clock::now() < end) {
        auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(call(alpha), 0);
        slowest = std::max(
            slowest,
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
        ::usleep(20000);
    }
    EXPECT_LT(slowest, kPromptCallSeconds);
    EXPECT_TRUE(stub->running());
}

// A client handed over in the same read as the answer to the host's last registration stayed
// in the host's buffer, unserved until the manager next sent anything.
TEST_F(Hosts, AClientHandedOverWithTheRegistrationsAnswerIsServed) {
    UniqueFd listener = listenInManagersPlace();
    ASSERT_TRUE(listener);
    Process stub({kStub, "alpha"}, bus.options());
    RawPeer manager(UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)));
    std::optional<RawMessage> registration = manager.receive(kReplyWait);
    ASSERT_TRUE(registration);
    ASSERT_EQ(registration->header.type, wire::kRegister);
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    RawPeer client{UniqueFd(ends[0])};
    UniqueFd hostEnd(ends[1]);
    Bytes both = frame(wire::kRegisterReply, wire::encodeStatus(0));
    Bytes handover = frame(wire::kConnect, wire::encodeConnect(Caller{::getuid(), ::getgid(), 1}));
    both.insert(both.end(), handover.begin(), handover.end());
    // The descriptor rides on the reply's first byte, so that one read takes both messages.
    ASSERT_TRUE(manager.sendWithDescriptor(both, hostEnd.get()));
    hostEnd.reset();
    ASSERT_EQ(stub.readLine(), "ready");

    ASSERT_TRUE(
        client.send(frame(wire::kTransaction, Parcel(),
                          wire::pack(wire::TransactionArgs{kInterfaceQueryCode, 0, 1, 1}))));
    std::optional<RawMessage> answer = client.receive(kReplyWait);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->header.type, wire::kReply);
}

}  // namespace
}  // namespace testing_support
