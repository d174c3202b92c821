// What ostrel reports when the service manager, a service or its own output fails.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstdint>
#include <future>

#include "Bus.h"
#include "FakeManager.h"
#include "Messages.h"
#include "Wire.h"
#include "corvane/Parcel.h"
#include "corvane/ServiceManager.h"

namespace testing_support {
namespace {

using namespace corvane;

constexpr const char* kShell = "/bin/bash";

// The ostrel command line, run by the shell with redirection applied to it when one is given.
std::vector<std::string> ostrelArgv(const std::vector<std::string>& args,
                                    const std::string& redirection = "") {
    std::vector<std::string> argv{kOstrel};
    if (!redirection.empty()) {
        argv = {kShell, "-c", "exec \"$0\" \"$@\" " + redirection, kOstrel};
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

struct Case {
    std::vector<std::string> args;
    std::vector<Reply> replies;
    RunResult expected;
};

class FailingManager : public ::testing::Test {
  protected:
    void expectAll(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            EXPECT_EQ(manager.run(ostrelArgv(c.args), c.replies), c.expected)
                << ::testing::PrintToString(c.args);
        }
    }

    FakeManager manager;
};

const std::string kReset = "ostrel: Service manager failed: Connection reset by peer\n";
const std::string kBadMessage = "ostrel: Service manager failed: Bad message\n";

TEST_F(FailingManager, FailedRequestsEndWithStatus20) {
    Reply wrongType = message(wire::kRegisterReply, wire::encodeStatus(0));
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

TEST_F(FailingManager, ListingBeyondTheBoundIsAFailure) {
    // Four-unit names counting up in base 64 from '0', so every one sorts after the last.
    constexpr size_t kNamesPerPage = 16384;
    const size_t count = kMaxListedServices + 1;
    std::vector<Reply> pages;
    std::vector<std::u16string> names;
    for (size_t i = 0; i < count; ++i) {
        std::u16string name(4, u'0');
        for (size_t digit = 0, rest = i; digit < 4; ++digit, rest /= 64) {
            name[3 - digit] = static_cast<char16_t>(u'0' + rest % 64);
        }
        names.push_back(std::move(name));
        if (names.size() == kNamesPerPage || i + 1 == count) {
            pages.push_back(page(names, i + 1 < count));
            names.clear();
        }
    }
    expectAll({{{"list"}, pages, {20, "", kBadMessage}}});
}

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
        FakeService service(c.service);
        EXPECT_EQ(manager.run(ostrelArgv({"call", "alpha", "1"}), {service.lookupReply()}),
                  c.expected);
    }
}

TEST_F(FailingManager, OutputLostOnTheWayKeepsStatus20) {
    EXPECT_EQ(manager.run(ostrelArgv({"list"}, ">/dev/full"), {page({u"a"}, false), kHangUp}),
              (RunResult{20, "", kReset + "ostrel: write error: No space left on device\n"}));
}

// Output that cannot be written, and standard descriptors closed before ostrel starts.
TEST(Output, WriteErrorsAreReported) {
    Bus bus;
    ASSERT_NE(bus.startStub({"alpha"}), nullptr);
    const std::string listed = listing({{"alpha", "corvane.IStub"}});
    const std::string noSpace = "ostrel: write error: No space left on device\n";
    const std::string closed = "ostrel: write error: Bad file descriptor\n";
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
    std::vector<std::future<RunResult>> runs;
    for (const auto& c : cases) {
        runs.push_back(std::async(std::launch::async, [&c] { return c.bus.ostrel(c.args); }));
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].get(), cases[i].expected) << ::testing::PrintToString(cases[i].args);
    }
    stopped.serviceManager().signal(SIGCONT);
    EXPECT_EQ(stopped.ostrel({"check", "alpha"}), (RunResult{0, "Service alpha: found\n", ""}));
}

}  // namespace
}  // namespace testing_support
