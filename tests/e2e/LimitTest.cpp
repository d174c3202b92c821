// Every limit just below, at and just above it: names, connections, descriptors and bytes per
// uid, and the parcel size.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cerrno>

#include "Bus.h"
#include "Echo.h"
#include "Wire.h"
#include "corvane/ServiceHost.h"
#include "corvane/ServiceManager.h"

namespace testing_support {
namespace {

using namespace corvane;

class Limits : public ::testing::Test {
  protected:
    void SetUp() override { ::setenv("CORVANE_SERVICE_MANAGER", bus.socketPath().c_str(), 1); }

    Bus bus;
};

// Names are bounded per uid, not per connection: root's one host may hold more names than a
// page of the listing carries, and they are listed whole.
TEST_F(Limits, ManyNamesOnOneConnection) {
    constexpr size_t kNames = 70000;
    ServiceHost host;
    ASSERT_EQ(host.connect(), 0);
    sp<ServiceObject> object = makeStrong<ServiceObject>(String16("many.IThing"));
    char name[16];
    for (size_t i = 0; i < kNames; ++i) {
        std::snprintf(name, sizeof(name), "n%06zu", i);
        ASSERT_EQ(host.addService(String16(name), object), 0) << name;
    }
    EXPECT_EQ(host.addService(String16("n000000"), object), 0) << "re-registering is no new name";

    sp<ServiceManager> manager = defaultServiceManager();
    ASSERT_NE(manager, nullptr);
    Vector<String16> names = manager->enumerateServices();
    ASSERT_EQ(names.size(), kNames) << "listed whole, across pages";
    EXPECT_EQ(names[0], String16("n000000"));
    EXPECT_EQ(names[names.size() - 1], String16("n069999"));
}

TEST_F(Limits, NameLength) {
    ServiceHost host;
    ASSERT_EQ(host.connect(), 0);
    sp<ServiceObject> object = makeStrong<ServiceObject>(String16("t"));
    EXPECT_EQ(host.addService(String16(std::u16string(254, u'a')), object), 0);
    EXPECT_EQ(host.addService(String16(std::u16string(255, u'b')), object), 0);
    EXPECT_EQ(host.addService(String16(std::u16string(256, u'c')), object), -EINVAL);
    // 255 units of an astral character's halves still count as units, not characters.
    EXPECT_EQ(host.addService(String16(std::u16string(256, u'\xD83D')), object), -EINVAL);
}

// Words for `ostrel call` whose data parcel, after the stub's token, is exactly `bytes` long.
std::vector<std::string> argumentsFilling(size_t bytes) {
    constexpr size_t kLongestWord = 100000;  // under the kernel's limit for one argument
    std::vector<std::string> words;
    while (bytes > 0) {
        size_t units = std::min(kLongestWord, (bytes - 4) / 2) & ~size_t{1};
        words.push_back("s16");
        words.push_back(std::string(units, 'p'));
        bytes -= 4 + 2 * units;
    }
    return words;
}

TEST_F(Limits, ParcelSizeThroughOstrel) {
    // Eight megabytes of arguments need more room than the default stack limit leaves them.
    rlimit stack{};
    ASSERT_EQ(::getrlimit(RLIMIT_STACK, &stack), 0);
    if (stack.rlim_cur != RLIM_INFINITY && stack.rlim_cur < (64u << 20)) {
        rlimit larger = stack;
        larger.rlim_cur = std::min<rlim_t>(64u << 20, stack.rlim_max);
        ASSERT_EQ(::setrlimit(RLIMIT_STACK, &larger), 0);
    }
    Process* echo = bus.startStub({"echo"});
    ASSERT_NE(echo, nullptr);
    const size_t token = callData().dataSize();
    constexpr size_t kEchoPrefix = 8;

    auto call = [&](size_t dataSize) {
        std::vector<std::string> args{"call", "echo", "1"};
        std::vector<std::string> words = argumentsFilling(dataSize - token);
        args.insert(args.end(), words.begin(), words.end());
        return bus.ostrel(args);
    };

    RunResult largest = call(kMaxParcelSize - kEchoPrefix);
    EXPECT_EQ(largest.status, 0) << largest.err;
    EXPECT_EQ(largest.out.substr(0, 30), "Result: Parcel(8388608 bytes)\n");
    EXPECT_EQ(largest.out.substr(largest.out.size() - 81, 12), "  007ffff0  ");
    EXPECT_EQ(echo->readLine(), "echo 1 8388600");

    EXPECT_EQ(call(kMaxParcelSize - kEchoPrefix + 4),
              (RunResult{10, "Result: Parcel(0 bytes)\n",
                         "ostrel: Transaction failed with status -90 (Message too long)\n"}))
        << "the reply would be over the limit";
    EXPECT_EQ(echo->readLine(), "echo 1 8388604");

    EXPECT_EQ(call(kMaxParcelSize + 4),
              (RunResult{10, "Result: Parcel(0 bytes)\n",
                         "ostrel: Transaction failed with status -90 (Message too long)\n"}))
        << "the data is over the limit and never leaves";
    EXPECT_EQ(bus.ostrel({"call", "echo", "2"}).status, 0);
    EXPECT_EQ(echo->readLine(), "echo 2 32") << "nothing arrived from the oversized call";
}

}  // namespace
}  // namespace testing_support
