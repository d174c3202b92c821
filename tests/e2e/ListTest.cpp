// ostrel list against real services: order, indices, tokens, and services that misbehave.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Bus.h"
#include "Echo.h"
#include "ProcStats.h"
#include "RawPeer.h"

namespace testing_support {
namespace {

// Each test starts from an empty registry and starts only the stubs it lists.
class List : public ::testing::Test {
  protected:
    Bus bus;
};

TEST_F(List, EmptyRegistry) {
    EXPECT_EQ(bus.ostrel({"list"}), (RunResult{0, "Found 0 services:\n", ""}));
}

// Lines are sorted by name, whatever order the stubs registered in. An empty token and --no-token
// both show as [], and stubs given no --token show corvane.IStub.
TEST_F(List, EveryNameWithItsTokenInOrder) {
    ASSERT_NE(bus.startStub({"--token", "demo.IAlpha", "alpha"}), nullptr);
    ASSERT_NE(bus.startStub({"delta", "charlie"}), nullptr);
    ASSERT_NE(bus.startStub({"--token", "", "beta"}), nullptr);
    ASSERT_NE(bus.startStub({"--no-token", "echo"}), nullptr);
    EXPECT_EQ(bus.ostrel({"list"}), (RunResult{0,
                                               "Found 5 services:\n"
                                               "0\talpha: [demo.IAlpha]\n"
                                               "1\tbeta: []\n"
                                               "2\tcharlie: [corvane.IStub]\n"
                                               "3\tdelta: [corvane.IStub]\n"
                                               "4\techo: []\n",
                                               ""}));
}

// Twelve names, svca to svcl, take the indices past 9 to 10 and 11. The listing() helper builds
// the expected text.
TEST_F(List, IndicesRunWithoutGapsPastTen) {
    std::vector<std::string> names;
    std::vector<std::pair<std::string, std::string>> expected;
    for (int i = 0; i < 12; ++i) {
        names.push_back("svc" + std::string(1, static_cast<char>('a' + i)));
        expected.emplace_back(names.back(), kStubToken);
    }
    ASSERT_NE(bus.startStub(names), nullptr);
    EXPECT_EQ(bus.ostrel({"list"}), (RunResult{0, listing(expected), ""}));
}

// Each UTF-16 unit that is not printable ASCII becomes one '?'. So é gives one '?' and the emoji,
// a surrogate pair, gives two. Newline, tab, CR and ESC are replaced as well, so the token cannot
// forge a line of its own.
TEST_F(List, NonAsciiAndControlUnitsPrintAsQuestionMarks) {
    ASSERT_NE(bus.startStub({"--token", "t\xC3\xA9st.\xF0\x9F\x98\x80", "caf\xC3\xA9"}), nullptr);
    ASSERT_NE(bus.startStub({"--token", "evil\n9\tforged: [x]\r\x1b[2J", "plain"}), nullptr);
    EXPECT_EQ(bus.ostrel({"list"}), (RunResult{0,
                                               "Found 2 services:\n"
                                               "0\tcaf?: [t?st.??]\n"
                                               "1\tplain: [evil?9?forged: [x]??[2J]\n",
                                               ""}));
}

// The hung stub never answers its token query. Its line still appears with [], and the next name
// is listed normally.
TEST_F(List, HungServiceShowsEmptyTokenAndTheListingGoesOn) {
    ASSERT_NE(bus.startStub({"--hang", "asleep"}), nullptr);
    ASSERT_NE(bus.startStub({"awake"}), nullptr);
    EXPECT_EQ(bus.ostrel({"list"}), (RunResult{0,
                                               "Found 2 services:\n"
                                               "0\tasleep: []\n"
                                               "1\tawake: [corvane.IStub]\n",
                                               ""}));
}

TEST_F(List, ServiceDyingDuringTheListing) {
    // One hanging process serves two names, so killing it leaves two queries unanswered at once.
    Process* doomed = bus.startStub({"--hang", "a-doomed", "b-doomed"});
    ASSERT_NE(doomed, nullptr);
    ASSERT_NE(bus.startStub({"c-alive"}), nullptr);
    // A count above this baseline shows that the listing's connection has reached the stub.
    size_t idle = openDescriptors(doomed->pid());
    Process list({kOstrel, "list"}, bus.options());
    // The hung service holds the listing's query once its connection arrives; kill it then.
    auto deadline = Clock::now() + std::chrono::seconds(5);
    // Polls every millisecond, for at most five seconds.
    while (openDescriptors(doomed->pid()) == idle && Clock::now() < deadline) {
        ::usleep(1000);
    }
    ASSERT_GT(openDescriptors(doomed->pid()), idle);
    // The kill lands while the query is pending. Both of its names must then list with [] and the
    // listing must still exit 0.
    doomed->signal(SIGKILL);
    EXPECT_EQ(list.wait(), 0);
    std::string out;
    // Lines are read until none arrives within 100 ms.
    while (auto line = list.readLine(std::chrono::milliseconds(100))) {
        out += *line + "\n";
    }
    EXPECT_EQ(out,
              "Found 3 services:\n"
              "0\ta-doomed: []\n"
              "1\tb-doomed: []\n"
              "2\tc-alive: [corvane.IStub]\n");
}

// A service that stopped taking requests while queries for it still waited their turn left the
// listing waiting forever: the queries that could no longer be sent were given up on, and then
// never reported.
TEST_F(List, ServiceThatStopsTakingQueriesWhileSomeWaitTheirTurn) {
    constexpr int kNames = 40;  // more than are sent to one service at a time
    // The raw peer registers k100 to k139 as a single host.
    RawPeer holder(bus.socketPath());
    for (int i = 0; i < kNames; ++i) {
        ASSERT_EQ(registerName(holder, ("k" + std::to_string(100 + i)).c_str(), 1), 0);
    }
    ASSERT_NE(bus.startStub({"z-alive"}), nullptr);
    Process list({kOstrel, "list"}, bus.options());
    // The listing's first lookup reaches the holder as a kConnect message carrying the
    // connection's descriptor. takeFd hands that descriptor to the client peer.
    std::optional<RawMessage> handed = holder.receive(kReplyWait);
    ASSERT_TRUE(handed && handed->header.type == corvane::wire::kConnect);
    RawPeer client(holder.takeFd());
    std::vector<uint32_t> queries;
    // Query ids (arg3) are collected until 500 ms pass with none. Fewer than kNames shows that the
    // rest are queued behind them.
    while (std::optional<RawMessage> query = client.receive(std::chrono::milliseconds(500))) {
        queries.push_back(query->header.arg3);
    }
    ASSERT_FALSE(queries.empty());
    ASSERT_LT(queries.size(), static_cast<size_t>(kNames)) << "some wait their turn";
    // The answer lets the next query go, which finds the service no longer reading.
    ASSERT_EQ(::shutdown(client.fd(), SHUT_RD), 0);
    corvane::Parcel token;
    token.writeString16(corvane::String16("raw.IHost"));
    ASSERT_TRUE(
        client.send(frame(corvane::wire::kReply, token,
                          corvane::wire::pack(corvane::wire::ReplyArgs{0, queries.front()}))));

    // The listing must finish rather than wait on the queued queries.
    ASSERT_EQ(list.wait(), 0);
    std::string out;
    while (auto line = list.readLine(std::chrono::milliseconds(100))) {
        out += *line + "\n";
    }
    // Only k100 gets the token raw.IHost. k101 to k139 show [], and z-alive follows at index 40.
    std::string expected =
        "Found " + std::to_string(kNames + 1) + " services:\n0\tk100: [raw.IHost]\n";
    for (int i = 1; i < kNames; ++i) {
        expected += std::to_string(i) + "\tk" + std::to_string(100 + i) + ": []\n";
    }
    expected += std::to_string(kNames) + "\tz-alive: [corvane.IStub]\n";
    EXPECT_EQ(out, expected);
}

}  // namespace
}  // namespace testing_support
