// What bounds root's call and listing whatever services and the manager send: descriptors of
// the wrong kind in a lookup answer, hosts that pace their answers, and answers that are large.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "Bus.h"
#include "FakeManager.h"
#include "Timeouts.h"
#include "UniqueFd.h"
#include "corvane/ServiceHost.h"
#include "corvane/ServiceManager.h"

namespace testing_support {
namespace {

using namespace corvane;

using std::chrono::milliseconds;

const std::string kBadMessage = "ostrel: Service manager failed: Bad message\n";
constexpr uid_t kNobody = 65534;
#ifdef OSTREL_SANITIZED
// The sanitizers hold freed memory back on purpose.
constexpr bool kMeasureMemory = false;
#else
constexpr bool kMeasureMemory = true;
#endif
constexpr long kPeakBoundKiB = 64 * 1024;

// The largest resident size of any child of this test that has ended, in KiB.
long childrenPeakKiB() {
    rusage children{};
    EXPECT_EQ(::getrusage(RUSAGE_CHILDREN, &children), 0);
    return children.ru_maxrss;
}

// Prints a figure the test bounds, so that a run shows how far inside its bound it stayed.
void measured(const std::string& what, double value, const std::string& unit) {
    std::printf("[ measured ] %s: %.1f %s\n", what.c_str(), value, unit.c_str());
}

// Names prefix000, prefix001, ...
std::vector<std::string> numbered(const std::string& prefix, int count) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        char suffix[16];  // room for any int, which -Wformat-truncation checks
        std::snprintf(suffix, sizeof(suffix), "%03d", i);
        names.push_back(prefix + suffix);
    }
    return names;
}

// The hosts are uid 65534's, and root lists them.
class CrowdedListing : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root to serve names as uid " << kNobody << " to root";
        }
    }

    // Starts a stub of uid 65534 serving names with options; false when it did not get ready.
    bool startHost(std::vector<std::string> args, const std::vector<std::string>& names) {
        args.insert(args.end(), names.begin(), names.end());
        return bus.spawnStub(args, SpawnOptions{.uid = kNobody}).readLine() == "ready";
    }

    // Starts corvane-attacker as uid 65534 and waits for its ready line.
    bool attack(const std::vector<std::string>& args) {
        std::vector<std::string> argv{kAttacker};
        argv.insert(argv.end(), args.begin(), args.end());
        SpawnOptions spawn = bus.options();
        spawn.uid = kNobody;
        attackers_.push_back(std::make_unique<Process>(argv, spawn));
        return attackers_.back()->readLine().value_or("").starts_with("ready ");
    }

    // `ostrel list` as root, and how long it took.
    RunResult list(double* seconds) {
        auto started = Clock::now();
        RunResult result = bus.ostrel({"list"});
        *seconds = std::chrono::duration<double>(Clock::now() - started).count();
        return result;
    }

    Bus bus;

  private:
    // Declared after the bus, so that they go first.
    std::vector<std::unique_ptr<Process>> attackers_;
};

// Threat 3: hosts answering each query just within its timeout held a listing up for as long
// as they had names (84.5 s for 42 hosts of 96 names, each answer 9.3 s late).
TEST_F(CrowdedListing, SlowHostsCannotHoldAListingPastItsBound) {
    constexpr int kHosts = 20;
    constexpr int kNamesPerHost = 96;
    constexpr milliseconds kPace{
        1500};  // within a query's timeout, and 3 rounds within a host's wait
    static_assert(kPace < kRequestTimeout && 3 * kPace < kHostWait);
    constexpr milliseconds kShortListing{4000};
    ::setenv(kListingTimeoutVariable, std::to_string(kShortListing.count()).c_str(), 1);
    for (int host = 0; host < kHosts; ++host) {
        std::string prefix = "h" + std::to_string(100 + host) + "n";
        ASSERT_TRUE(startHost({"--delay", std::to_string(kPace.count()), "--threads", "32"},
                              numbered(prefix, kNamesPerHost)));
    }
    double seconds = 0;
    RunResult result = list(&seconds);
    measured("listing of " + std::to_string(kHosts * kNamesPerHost) + " slow names", seconds, "s");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_LT(seconds, std::chrono::duration<double>(kShortListing + kPace).count());
    // Every name has its line, with the token when it came in time.
    size_t lines = 0;
    size_t tokens = 0;
    for (size_t at = 0; (at = result.out.find('\n', at)) != std::string::npos; ++at) {
        ++lines;
    }
    for (size_t at = 0; (at = result.out.find("[corvane.IStub]", at)) != std::string::npos; ++at) {
        ++tokens;
    }
    measured("names listed with their token", static_cast<double>(tokens), "");
    EXPECT_EQ(lines, 1u + kHosts * kNamesPerHost);
    EXPECT_GT(tokens, 0u);
    EXPECT_TRUE(result.out.ends_with("\th119n095: []\n"))
        << result.out.substr(result.out.size() - 100);
}

// A descriptor of each kind that is no connection, as a lookup answer may carry it.
std::vector<std::shared_ptr<UniqueFd>> noConnections() {
    std::vector<std::shared_ptr<UniqueFd>> kinds;
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[1]);
    kinds.push_back(std::make_shared<UniqueFd>(ends[0]));
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ends), 0);
    ::close(ends[1]);
    kinds.push_back(std::make_shared<UniqueFd>(ends[0]));
    kinds.push_back(std::make_shared<UniqueFd>(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)));
    return kinds;
}

// Threat 7: a pipe in a lookup answer made `call` say that the service does not exist.
TEST(ListingBounds, AnythingButAConnectionInALookupAnswerIsTheManagersFailure) {
    FakeManager manager;
    for (const std::shared_ptr<UniqueFd>& passed : noConnections()) {
        EXPECT_EQ(manager.run({kOstrel, "call", "alpha", "1"}, {lookupReply(0, passed)}),
                  (RunResult{20, "", kBadMessage}));
    }
    for (const std::shared_ptr<UniqueFd>& passed : noConnections()) {
        EXPECT_EQ(manager.run({kOstrel, "list"}, {page({u"alpha"}, false), lookupReply(0, passed)}),
                  (RunResult{20, "Found 1 services:\n", kBadMessage}));
    }
}

// Threat 4: tokens that came in behind a name that never answers were all kept (1.08 GB for
// 4 hosts of 32 names with 8 MiB tokens), and so were a manager's million long names (576 MB).
TEST_F(CrowdedListing, LargeTokensAndLongNamesKeepAListingSmall) {
    // A name one unit longer than the last, sorting after it, on every page.
    FakeManager manager;
    auto longNames = [](size_t index) -> std::optional<Reply> {
        if (index >= kMaxListedServices) {
            return std::nullopt;
        }
        std::u16string name(kMaxServiceNameLength, u'x');
        for (size_t digit = 0, rest = index; digit < 4; ++digit, rest /= 64) {
            name[name.size() - 1 - digit] = static_cast<char16_t>(u'0' + rest % 64);
        }
        return page({name}, index + 1 < kMaxListedServices);
    };
    RunResult named = manager.run({kOstrel, "list"}, longNames);
    long namesPeak = childrenPeakKiB();
    measured("peak of a listing of a million long names", static_cast<double>(namesPeak), "KiB");
    EXPECT_EQ(named,
              (RunResult{20, "", "ostrel: Service manager failed: No buffer space available\n"}));

    constexpr int kHosts = 4;
    constexpr int kNamesPerHost = 32;
    constexpr size_t kFatUnits = kMaxParcelSize / sizeof(char16_t) - 8;  // as large as fits
    ASSERT_TRUE(startHost({"--hang"}, {"a"}));
    for (int host = 0; host < kHosts; ++host) {
        ASSERT_TRUE(attack({"tokens", "f" + std::to_string(host) + "n",
                            std::to_string(kNamesPerHost), std::to_string(kFatUnits)}));
    }
    double seconds = 0;
    RunResult result = list(&seconds);
    long tokensPeak = childrenPeakKiB();
    measured("peak of both listings, that of 8 MiB tokens included",
             static_cast<double>(tokensPeak), "KiB");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.out.starts_with("Found 129 services:\n0\ta: []\n"));
    // A token is listed whole or not at all.
    const std::string whole = ": [" + std::string(kFatUnits, 'T') + "]";
    size_t kept = 0;
    for (size_t begin = result.out.find('\n') + 1; begin < result.out.size();) {
        size_t end = result.out.find('\n', begin);
        std::string_view line(result.out.data() + begin, end - begin);
        bool empty = line.ends_with(": []");
        EXPECT_TRUE(empty || line.ends_with(whole)) << line.substr(0, 40);
        kept += empty ? 0 : 1;
        begin = end + 1;
    }
    measured("8 MiB tokens listed whole", static_cast<double>(kept), "of 128");

    if (kMeasureMemory) {
        EXPECT_LT(tokensPeak, kPeakBoundKiB);
        EXPECT_LT(namesPeak, kPeakBoundKiB);
    }
}

}  // namespace
}  // namespace testing_support
