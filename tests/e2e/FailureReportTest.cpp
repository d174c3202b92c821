// What ostrel reports when the service manager, a service or its own output fails.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>

#include "Bus.h"
#include "Echo.h"
#include "RawPeer.h"
#include "corvane/Parcel.h"
#include "corvane/ServiceHost.h"
#include "corvane/ServiceManager.h"
#include "corvane/UniqueFd.h"
#include "transport/Socket.h"
#include "wire/Messages.h"
#include "wire/Wire.h"

namespace testing_support {
namespace {

using namespace corvane;

// How long the fake manager waits for ostrel to connect, and a scripted peer for each next
// message.
constexpr std::chrono::milliseconds kPeerWait{20000};
// The host key and object number put in every lookup answer built here.
constexpr wire::HostKey kFakeHost = 1;
constexpr int32_t kFakeObject = 1;
// Needed only when a redirection must be applied, since run takes an argument vector and no shell
// line.
constexpr const char* kShell = "/bin/bash";

// The ostrel command line, run by the shell with redirection applied to it when one is given.
std::vector<std::string> ostrelArgv(const std::vector<std::string>& args,
                                    const std::string& redirection = "") {
    std::vector<std::string> argv{kOstrel};
    if (!redirection.empty()) {
        // bash runs exec "$0" "$@" plus the redirection, with kOstrel as $0 and args as $@, so
        // ostrel replaces the shell, inherits the redirected descriptors and gets its words
        // unquoted; for {"list"} and ">/dev/full" that is bash -c 'exec "$0" "$@" >/dev/full'
        // kOstrel list.
        argv = {kShell, "-c", "exec \"$0\" \"$@\" " + redirection, kOstrel};
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// One message a scripted peer sends, with a descriptor riding on it when fd is set. A reply
// without bytes closes the connection instead.
struct Reply {
    // A complete framed message; empty means the script stops there.
    Bytes bytes;
    // Shared so that the copies of a Reply made when scripts are passed by value hold one
    // descriptor, which serve resets once it is passed.
    std::shared_ptr<UniqueFd> fd;
};

// Sent in its turn, it makes serve return after reading the request, before any answer goes out.
const Reply kHangUp;

// The answer's last field says whether a connection rides along; status 0 without one claims a
// connection this process already holds.
Reply lookupReply(int32_t status, std::shared_ptr<UniqueFd> connection = nullptr) {
    wire::LookupAnswer answer{status, kFakeHost, kFakeObject, connection != nullptr};
    return {frame(wire::kLookupReply, wire::encodeLookupAnswer(answer)), std::move(connection)};
}

// One enumerate page; more tells ostrel that another page follows.
Reply page(const std::vector<std::u16string>& names, bool more) {
    std::vector<String16> owned(names.begin(), names.end());
    return {frame(wire::kEnumerateReply, wire::encodeEnumeratePage(owned, more)), nullptr};
}

// A reply whose parcel holds the single String16 token.
Reply tokenReply(const char* token) {
    Parcel payload;
    payload.writeString16(String16(token));
    return {frame(wire::kReply, payload), nullptr};
}

// A reply with an empty parcel and the status carried in the reply arguments.
Reply statusReply(int32_t status) {
    return {frame(wire::kReply, Parcel(), wire::pack(wire::ReplyArgs{status})), nullptr};
}

// Answers each message read from peer with the next reply, and closes it after the last.
void serve(RawPeer peer, std::vector<Reply> replies) {
    for (Reply& reply : replies) {
        // Each reply waits for one message, so replies answer requests strictly in order.
        std::optional<RawMessage> request = peer.receive(kPeerWait);
        // A timeout, a closed peer or kHangUp ends the script; the peer goes out of scope with
        // serve.
        if (!request || reply.bytes.empty()) {
            return;
        }
        // A reply answers the transaction it follows, by that transaction's id.
        wire::Header answer = wire::decodeHeader(reply.bytes.data());
        // Only replies to transactions are patched; lookup and enumerate replies go out as built.
        if (answer.type == wire::kReply) {
            answer.arg3 = request->header.arg3;
            wire::encodeHeader(reply.bytes.data(), answer);
        }
        if (!reply.fd) {
            // A failed ASSERT here only returns from serve, ending the script.
            ASSERT_TRUE(peer.send(reply.bytes));
            continue;
        }
        ASSERT_TRUE(peer.sendWithDescriptor(reply.bytes, reply.fd->get()));
        // Only the receiver may hold the passed end, so that its peer sees it close.
        reply.fd->reset();
    }
}

// A service manager played by the test: one connection, answered from a script.
class FakeManager {
  public:
    // EXPECT rather than ASSERT, since ASSERT needs a void function; the backlog of 1 matches the
    // single connection each run serves.
    FakeManager() {
        char pattern[] = "/tmp/ostrel-fake-XXXXXX";
        EXPECT_NE(::mkdtemp(pattern), nullptr);
        folder_ = pattern;
        path_ = folder_ + "/servicemanager";
        listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address{};
        EXPECT_TRUE(fillAddress(path_.c_str(), &address));
        EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)),
                  0);
        EXPECT_EQ(::listen(listener_.get(), 1), 0);
    }
    // The error_code form of remove_all keeps cleanup from throwing.
    ~FakeManager() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    RunResult run(const std::vector<std::string>& argv, std::vector<Reply> replies) {
        // replies is captured by reference and moved into serve; the join below keeps it alive
        // until then.
        std::thread manager([this, &replies] {
            pollfd ready{listener_.get(), POLLIN, 0};
            // If ostrel never connects within kPeerWait, nothing is served and the thread just
            // ends.
            if (::poll(&ready, 1, static_cast<int>(kPeerWait.count())) == 1) {
                serve(RawPeer(UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC))),
                      std::move(replies));
            }
        });
        // The environment entry points ostrel at this socket.
        RunResult result =
            testing_support::run(argv, {{"CORVANE_SERVICE_MANAGER=" + path_}, std::nullopt});
        // Joined only after ostrel has exited, by which time the script has run out or its peer
        // has closed.
        manager.join();
        return result;
    }

  private:
    // A private directory from mkdtemp, removed whole with the socket in it.
    std::string folder_;
    std::string path_;
    // Listens at path_ for the one connection each run serves.
    UniqueFd listener_;
};

// A service played by the test: the client's end of its connection, to hand over in a lookup
// reply, and a thread answering from a script on the other end.
class FakeService {
  public:
    // ends[0] goes to ostrel inside the lookup reply; ends[1] is served from the start by a thread
    // that waits for ostrel's first message.
    explicit FakeService(std::vector<Reply> replies) {
        int ends[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
        clientEnd_ = std::make_shared<UniqueFd>(ends[0]);
        thread_ = std::thread(serve, RawPeer(UniqueFd(ends[1])), std::move(replies));
    }
    // Blocks until the script ends: it runs out, reaches a hang-up, its peer closes, or kPeerWait
    // passes.
    ~FakeService() { thread_.join(); }

    // A successful lookup answer carrying the client end; serve drops this side's copy once it is
    // passed.
    Reply lookupReply() const { return testing_support::lookupReply(0, clientEnd_); }

  private:
    std::shared_ptr<UniqueFd> clientEnd_;
    std::thread thread_;
};

// One run of ostrel: its words, the fake manager's script and the whole result expected.
struct Case {
    std::vector<std::string> args;
    std::vector<Reply> replies;
    RunResult expected;
};

class FailingManager : public ::testing::Test {
  protected:
    // Each case is a fresh run of ostrel and a fresh connection to the same listener.
    void expectAll(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            EXPECT_EQ(manager.run(ostrelArgv(c.args), c.replies), c.expected)
                << ::testing::PrintToString(c.args);
        }
    }

    FakeManager manager;
};

// The strerror texts of ECONNRESET and EBADMSG, as ostrel prints them for a manager that hangs up
// or sends an answer that does not fit.
const std::string kReset = "ostrel: Service manager failed: Connection reset by peer\n";
const std::string kBadMessage = "ostrel: Service manager failed: Bad message\n";

// Every manager failure ends with status 20; in the last case the page lists a and b, a's lookup
// answers ENOENT and the manager hangs up at b's, so the header and a's row are already out.
TEST_F(FailingManager, FailedRequestsEndWithStatus20) {
    // A well-framed register reply, the wrong type for every request below.
    Reply wrongType{frame(wire::kRegisterReply, wire::encodeStatus(0)), nullptr};
    expectAll({
        {{"list"}, {kHangUp}, {20, "", kReset}},
        {{"list"}, {wrongType}, {20, "", kBadMessage}},
        {{"check", "alpha"}, {kHangUp}, {20, "", kReset}},
        {{"check", "alpha"}, {wrongType}, {20, "", kBadMessage}},
        // A connection said to be held already, which this process never got, even when
        // asked for afresh.
        {{"check", "alpha"}, {lookupReply(0), lookupReply(0)}, {20, "", kBadMessage}},
        {{"call", "alpha", "1"}, {kHangUp}, {20, "", kReset}},
        {{"call", "alpha", "1", "i32", "2"}, {wrongType}, {20, "", kBadMessage}},
        {{"list"},
         {page({u"a", u"b"}, false), lookupReply(-ENOENT), kHangUp},
         {20, "Found 2 services:\n0\ta: []\n", kReset}},
    });
}

TEST_F(FailingManager, CodeIsCheckedBeforeAnythingIsAsked) {
    // The manager hangs up at once, so a lookup would end in status 20.
    expectAll({
        {{"call", "alpha", "abc"}, {}, {10, kUsage, "ostrel: invalid code 'abc'\n"}},
    });
}

// Names must sort strictly after all earlier ones: a repeated page, a step back, a repeat across
// the page boundary, disorder or a duplicate within a page, and an empty page claiming more are
// each refused before anything is printed; the valid two pages are then followed by one lookup per
// name, in order.
TEST_F(FailingManager, PagesMustContinueStrictlyAfterThePreviousOne) {
    expectAll({
        {{"list"}, {page({u"a", u"b"}, true), page({u"a", u"b"}, true)}, {20, "", kBadMessage}},
        {{"list"}, {page({u"b", u"c"}, true), page({u"a"}, false)}, {20, "", kBadMessage}},
        {{"list"}, {page({u"b", u"c"}, true), page({u"c"}, false)}, {20, "", kBadMessage}},
        {{"list"}, {page({u"b", u"a"}, false)}, {20, "", kBadMessage}},
        {{"list"}, {page({u"a", u"a"}, false)}, {20, "", kBadMessage}},
        {{"list"}, {page({}, true)}, {20, "", kBadMessage}},
        {{"list"},
         {page({u"a", u"b"}, true), page({u"c"}, false), lookupReply(-ENOENT), lookupReply(-ENOENT),
          lookupReply(-ENOENT)},
         {0, "Found 3 services:\n0\ta: []\n1\tb: []\n2\tc: []\n", ""}},
    });
}

// Too many names, or names that take more memory than a listing may: 70,000 of the longest.
TEST_F(FailingManager, ListingBeyondTheBoundIsAFailure) {
    // The first row is refused for its count and the second for memory, as the expected messages
    // show.
    const struct {
        size_t count;
        size_t length;
        size_t perPage;  // as many as fit
        std::string err;
    } rows[] = {
        {kMaxListedServices + 1, 4, 16384, kBadMessage},
        {70000, kMaxServiceNameLength, 500,
         "ostrel: Service manager failed: No buffer space available\n"},
    };
    for (const auto& row : rows) {
        // Names counting up in base 64 from '0' in their last four units, so every one sorts
        // after the last.
        std::vector<Reply> pages;
        std::vector<std::u16string> names;
        for (size_t i = 0; i < row.count; ++i) {
            std::u16string name(row.length, u'0');
            // Name i holds i in base 64, lowest digit last, as '0' plus each digit; i = 65 ends in
            // "0011". The code units '0' to '0'+63 ascend, so names sort as i does, for up to 64^4
            // names.
            for (size_t digit = 0, rest = i; digit < 4; ++digit, rest /= 64) {
                name[row.length - 1 - digit] = static_cast<char16_t>(u'0' + rest % 64);
            }
            names.push_back(std::move(name));
            // A page closes when full or at the last name, and more is set on every page but the
            // last.
            if (names.size() == row.perPage || i + 1 == row.count) {
                pages.push_back(page(names, i + 1 < row.count));
                names.clear();
            }
        }
        // Nothing is printed, since the bound is reached while pages are still being read.
        expectAll({{{"list"}, pages, {20, "", row.err}}});
    }
}

// Threat 7: anything but a connection in a lookup answer read as a service that does not exist.
TEST_F(FailingManager, ALookupAnswerCarryingNoConnectionIsAFailure) {
    int ends[2];
    // A pipe's read end with its writer closed: a descriptor that is no socket.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[1]);
    auto pipeEnd = std::make_shared<UniqueFd>(ends[0]);
    // A second pipe's read end, wrapped when the third case is built.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[1]);
    // A socket never connected to anything.
    auto unconnected = std::make_shared<UniqueFd>(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // In the listing case the header is already printed when the lookup's descriptor is refused.
    expectAll({
        {{"call", "alpha", "1"}, {lookupReply(0, pipeEnd)}, {20, "", kBadMessage}},
        {{"call", "alpha", "1"}, {lookupReply(0, unconnected)}, {20, "", kBadMessage}},
        {{"list"},
         {page({u"alpha"}, false), lookupReply(0, std::make_shared<UniqueFd>(ends[0]))},
         {20, "Found 1 services:\n", kBadMessage}},
    });
}

// -EAGAIN means registered but not answering: check says found, list shows empty brackets, and
// call fails with status 10, the service-failure status, not the manager's 20.
TEST_F(FailingManager, UnreachableServiceIsRegisteredButDoesNotAnswer) {
    expectAll({
        {{"check", "alpha"}, {lookupReply(-EAGAIN)}, {0, "Service alpha: found\n", ""}},
        {{"check", "alpha"}, {lookupReply(-ENOENT)}, {0, "Service alpha: not found\n", ""}},
        {{"call", "alpha", "1"},
         {lookupReply(-EAGAIN)},
         {10, "", "ostrel: Service alpha did not answer: Resource temporarily unavailable\n"}},
        {{"list"},
         {page({u"alpha"}, false), lookupReply(-EAGAIN)},
         {0, "Found 1 services:\n0\talpha: []\n", ""}},
    });
}

// A hang-up, -EPERM or an empty token end in status 10 with no output; with the token x.I the
// second message, the call, gets a failing status, printed after an empty result, with errno text
// only for -1 and none for INT32_MIN.
TEST_F(FailingManager, ServicesThatBreakOffRefuseOrAnswerOddly) {
    struct ServiceCase {
        std::vector<Reply> service;
        RunResult expected;
    };
    const ServiceCase cases[] = {
        {{kHangUp}, {10, "", "ostrel: Service alpha did not answer: Connection reset by peer\n"}},
        {{statusReply(-EPERM)}, {10, "", "ostrel: Service alpha does not exist\n"}},
        {{tokenReply("")}, {10, "", "ostrel: Service alpha does not exist\n"}},
        {{tokenReply("x.I"), statusReply(INT32_MIN)},
         {10, "Result: Parcel(0 bytes)\n", "ostrel: Transaction failed with status -2147483648\n"}},
        {{tokenReply("x.I"), statusReply(-1)},
         {10, "Result: Parcel(0 bytes)\n",
          "ostrel: Transaction failed with status -1 (Operation not permitted)\n"}},
    };
    for (const ServiceCase& c : cases) {
        // A fresh service per case; its destructor joins its thread before the next case starts.
        FakeService service(c.service);
        EXPECT_EQ(manager.run(ostrelArgv({"call", "alpha", "1"}), {service.lookupReply()}),
                  c.expected);
    }
}

// Both the manager's reset and the write error are reported, and status stays 20 rather than the
// 10 a write error alone gives below.
TEST_F(FailingManager, OutputLostOnTheWayKeepsStatus20) {
    EXPECT_EQ(manager.run(ostrelArgv({"list"}, ">/dev/full"), {page({u"a"}, false), kHangUp}),
              (RunResult{20, "", kReset + "ostrel: write error: No space left on device\n"}));
}

// Output that cannot be written, and standard descriptors closed before ostrel starts.
TEST(Output, WriteErrorsAreReported) {
    // A real bus here: these failures lie only in ostrel's own descriptors.
    Bus bus;
    ASSERT_NE(bus.startStub({"alpha"}), nullptr);
    const std::string listed = listing({{"alpha", kStubToken}});
    const std::string noSpace = "ostrel: write error: No space left on device\n";
    const std::string closed = "ostrel: write error: Bad file descriptor\n";
    // Full or closed stdout fails with status 10, even for bare usage; a failed call reports only
    // its own error; a closed stdin does not matter; a closed stderr leaves a good run at 0 and a
    // failing one silent.
    const struct {
        std::vector<std::string> args;
        const char* redirection;
        RunResult expected;
    } cases[] = {
        {{"list"}, ">/dev/full", {10, "", noSpace}},
        {{"check", "alpha"}, ">/dev/full", {10, "", noSpace}},
        {{"call", "nope", "1"}, ">/dev/full", {10, "", "ostrel: Service nope does not exist\n"}},
        {{"list"}, ">&-", {10, "", closed}},
        {{}, ">&-", {10, "", closed}},
        {{"list"}, "<&-", {0, listed, ""}},
        {{"list"}, "<&- >&-", {10, "", closed}},
        {{"list"}, "2>&-", {0, listed, ""}},
        {{"list"}, "2>&- >/dev/full", {10, "", ""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(run(ostrelArgv(c.args, c.redirection), bus.options()), c.expected)
            << ::testing::PrintToString(c.args) << " " << c.redirection;
    }
    EXPECT_EQ(bus.ostrel({"list"}), (RunResult{0, listed, ""})) << "the manager got no garbage";
}

// Every case that waits out the platform's bound runs at once.
TEST(SlowAnswers, StoppedManagerAndHungService) {
    // hung's stub is started with --hang for the name asleep; stopped's manager gets SIGSTOP, so
    // requests to it are never answered.
    Bus hung;
    ASSERT_NE(hung.startStub({"--hang", "asleep"}), nullptr);
    Bus stopped;
    ASSERT_NE(stopped.startStub({"alpha"}), nullptr);
    stopped.serviceManager().signal(SIGSTOP);

    const std::string timedOut = "ostrel: Service manager failed: Connection timed out\n";
    const struct {
        Bus& bus;
        std::vector<std::string> args;
        RunResult expected;
    } cases[] = {
        {hung,
         {"call", "asleep", "1"},
         {10, "", "ostrel: Service asleep did not answer: Connection timed out\n"}},
        {stopped, {"list"}, {20, "", timedOut}},
        {stopped, {"check", "alpha"}, {20, "", timedOut}},
        {stopped, {"call", "alpha", "1", "s16", "x"}, {20, "", timedOut}},
        {stopped, {"call", "alpha", "x1"}, {10, kUsage, "ostrel: invalid code 'x1'\n"}},
    };
    // Cases run in parallel, so the test waits out the bound about once, not once per case; x1
    // still ends at once because the code is checked before anything is asked.
    std::vector<std::future<RunResult>> runs;
    for (const auto& c : cases) {
        // c is captured by reference; cases outlives every future, each of which is read below.
        runs.push_back(std::async(std::launch::async, [&c] { return c.bus.ostrel(c.args); }));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].get(), cases[i].expected) << ::testing::PrintToString(cases[i].args);
    }
    // Resumed, the same manager answers again, so the stop only delayed it.
    stopped.serviceManager().signal(SIGCONT);
    EXPECT_EQ(stopped.ostrel({"check", "alpha"}), (RunResult{0, "Service alpha: found\n", ""}));
}

}  // namespace
}  // namespace testing_support
