// ostrel call against real services: the bytes sent, the reply printed, every failure.
#include <gtest/gtest.h>

#include <cstdint>

#include "Bus.h"
#include "Echo.h"

namespace testing_support {
namespace {

using corvane::Parcel;
using corvane::String16;

// Each test starts a stub registered as echo. The stub logs one line per call it receives, giving
// the name, the code and the data size in bytes.
class Call : public ::testing::Test {
  protected:
    void SetUp() override {
        // A failed ASSERT in SetUp makes Google Test skip the test body, so echo is never null
        // inside a test.
        echo = bus.startStub({"echo"});
        ASSERT_NE(echo, nullptr);
    }

    // The stub's next log line, proving what arrived (and, by order, what did not).
    std::string nextArrival() { return echo->readLine().value_or("<nothing>"); }

    // A call that surely arrives, so that an earlier one that should not have comes first.
    void expectNothingArrivedBefore() {
        // Code 99 with token-only data is logged as 32 bytes. Any call that should not have
        // arrived would appear in the log ahead of this line, and the check on the next line would
        // then fail.
        ASSERT_EQ(bus.ostrel({"call", "echo", "99"}).status, 0);
        EXPECT_EQ(nextArrival(), "echo 99 32");
    }

    Bus bus;
    Process* echo = nullptr;
};

TEST_F(Call, TokenAloneWhenNoArguments) {
    // With no typed arguments the data holds only the token that callData writes.
    EXPECT_EQ(bus.ostrel({"call", "echo", "3"}), (RunResult{0, echoResult(3, callData()), ""}));
    // 32 is the size of the token alone: a 4-byte length, 13 UTF-16 units and a 2-byte terminator,
    // which is already a multiple of 4.
    EXPECT_EQ(nextArrival(), "echo 3 32");
}

TEST_F(Call, TypedArgumentsInOrder) {
    Parcel data = callData();
    data.writeInt32(7);
    data.writeString16(String16("hello"));
    (void)data.writeStrongBinder(nullptr);
    EXPECT_EQ(bus.ostrel({"call", "echo", "3", "i32", "7", "s16", "hello", "null"}),
              (RunResult{0, echoResult(3, data), ""}));
    // 60 = 32 token + 4 for i32 7 + 16 for "hello" (4-byte length, then 6 units with the
    // terminator) + 8 for the null object.
    EXPECT_EQ(nextArrival(), "echo 3 60");
}

// The reply echoes the code, then a zero flags word, then the data. 52 = 4 + 4 + 32 token + 4 for
// i32 1 + 8 for "x" (4-byte length, then the character and its terminator padded to 4 bytes).
TEST_F(Call, ExactBytesOfOneCall) {
    EXPECT_EQ(bus.ostrel({"call", "echo", "3", "i32", "1", "s16", "x"}).out,
              "Result: Parcel(52 bytes)\n"
              "  00000000  03 00 00 00 00 00 00 00  0d 00 00 00 63 00 6f 00  |............c.o.|\n"
              "  00000010  72 00 76 00 61 00 6e 00  65 00 2e 00 49 00 53 00  |r.v.a.n.e...I.S.|\n"
              "  00000020  74 00 75 00 62 00 00 00  01 00 00 00 01 00 00 00  |t.u.b...........|\n"
              "  00000030  78 00 00 00                                       |x...|\n");
}

// Both signed and unsigned spellings are accepted, and both reduce to the same 32 bits. For
// example, 4294967295 and -1 travel as the same word, and " +7" is read as 7. The data is 32 + 4 ×
// 4 = 48 bytes.
TEST_F(Call, NumbersTravelAsTheir32BitPattern) {
    Parcel data = callData();
    data.writeInt32(-5);
    data.writeInt32(-1);
    data.writeInt32(INT32_MIN);
    data.writeInt32(7);
    EXPECT_EQ(bus.ostrel({"call", "echo", "4294967295", "i32", "-5", "i32", "4294967295", "i32",
                          "-2147483648", "i32", " +7"}),
              (RunResult{0, echoResult(0xFFFFFFFF, data), ""}));
    EXPECT_EQ(nextArrival(), "echo 4294967295 48");
    // A code of -1 wraps to 4294967295 in the same way.
    EXPECT_EQ(bus.ostrel({"call", "echo", "-1"}),
              (RunResult{0, echoResult(0xFFFFFFFF, callData()), ""}));
    EXPECT_EQ(nextArrival(), "echo 4294967295 32");
    EXPECT_EQ(bus.ostrel({"call", "echo", " +42"}), (RunResult{0, echoResult(42, callData()), ""}));
    EXPECT_EQ(nextArrival(), "echo 42 32");
}

TEST_F(Call, WordsThatAreNoNumberSendNothing) {
    struct Case {
        std::vector<std::string> args;
        const char* diagnostic;
    };
    // 4294967296 is 2^32, one past the 32-bit range. Hexadecimal is refused even for a service
    // named nope, so arguments are parsed before any lookup. Every case exits with 10 and prints
    // the usage text.
    const Case cases[] = {
        {{"echo", "abc"}, "ostrel: invalid code 'abc'\n"},
        {{"echo", ""}, "ostrel: invalid code ''\n"},
        {{"echo", "4294967296"}, "ostrel: invalid code '4294967296'\n"},
        {{"nope", "0x10"}, "ostrel: invalid code '0x10'\n"},
        {{"echo", "1", "i32", "abc"}, "ostrel: invalid integer 'abc' for 'i32'\n"},
        {{"echo", "1", "i32", "4294967296"}, "ostrel: invalid integer '4294967296' for 'i32'\n"},
        {{"echo", "1", "intent", "launchFlags=0x10"},
         "ostrel: invalid integer '0x10' for 'launchFlags'\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"call"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(bus.ostrel(args), (RunResult{10, kUsage, c.diagnostic}));
    }
    expectNothingArrivedBefore();
}

// The command line gives the UTF-8 form of the same text. It arrives as UTF-16, with the emoji as
// a surrogate pair. An empty word becomes an empty String16.
TEST_F(Call, StringsTravelAsUtf16) {
    Parcel data = callData();
    data.writeString16(String16(u"caf\u00e9 \U0001F600"));
    data.writeString16(String16());
    EXPECT_EQ(bus.ostrel({"call", "echo", "1", "s16", "caf\xC3\xA9 \xF0\x9F\x98\x80", "s16", ""}),
              (RunResult{0, echoResult(1, data), ""}));
}

TEST_F(Call, MissingServiceOrCode) {
    EXPECT_EQ(bus.ostrel({"call"}),
              (RunResult{10, kUsage, "ostrel: No service specified for call\n"}));
    EXPECT_EQ(bus.ostrel({"call", "echo"}),
              (RunResult{10, kUsage, "ostrel: No code specified for call\n"}));
    expectNothingArrivedBefore();
}

// A service registered without a token, or with an empty one, is reported just like the
// unregistered name. These failures print no usage text.
TEST_F(Call, ServicesThatDoNotExist) {
    ASSERT_NE(bus.startStub({"--no-token", "mute"}), nullptr);
    ASSERT_NE(bus.startStub({"--token", "", "blank"}), nullptr);
    for (const char* name : {"nope", "mute", "blank", ""}) {
        EXPECT_EQ(
            bus.ostrel({"call", name, "1", "i32", "1"}),
            (RunResult{10, "", std::string("ostrel: Service ") + name + " does not exist\n"}));
    }
}

TEST_F(Call, ArgumentErrorsSendNothing) {
    struct Case {
        std::vector<std::string> args;
        const char* diagnostic;
    };
    // Keywords are case-sensitive. An empty word after an intent entry is reported as an unknown
    // option with no name.
    const Case cases[] = {
        {{"i32"}, "ostrel: no integer supplied for 'i32'\n"},
        {{"i32", "1", "s16"}, "ostrel: no string supplied for 's16'\n"},
        {{"I32", "1"}, "ostrel: unknown option I32\n"},
        {{"s16", "a", "bogus", "i32"}, "ostrel: unknown option bogus\n"},
        {{"intent", "action=A", ""}, "ostrel: unknown option \n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"call", "echo", "5"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(bus.ostrel(args), (RunResult{10, kUsage, c.diagnostic}));
    }
    expectNothingArrivedBefore();
}

// A nonzero status exits with 10 after printing the empty reply. Statuses from -1 to -4095 get a
// strerror text; the cases show that -4096 and positive values print the bare number.
TEST_F(Call, ServiceStatusIsAFailure) {
    const struct {
        const char* status;
        const char* diagnostic;
    } cases[] = {
        {"5", "ostrel: Transaction failed with status 5\n"},
        {"-22", "ostrel: Transaction failed with status -22 (Invalid argument)\n"},
        {"-4095", "ostrel: Transaction failed with status -4095 (Unknown error 4095)\n"},
        {"-4096", "ostrel: Transaction failed with status -4096\n"},
        {"-2147483647", "ostrel: Transaction failed with status -2147483647\n"},
    };
    for (const auto& c : cases) {
        // Each status gets its own stub name, so the stubs started earlier in the loop stay
        // registered under other names.
        std::string name = std::string("status") + c.status;
        ASSERT_NE(bus.startStub({"--status", c.status, name}), nullptr);
        EXPECT_EQ(bus.ostrel({"call", name, "1"}),
                  (RunResult{10, "Result: Parcel(0 bytes)\n", c.diagnostic}));
    }
}

TEST_F(Call, ServiceExitingOnTheCall) {
    Process* quitter = bus.startStub({"--exit-on-call", "quitter"});
    ASSERT_NE(quitter, nullptr);
    // The stub exits while handling the call. ostrel sees the connection close as -104
    // (ECONNRESET). The stub logs the arrival before it goes, and its name then leaves the
    // registry.
    EXPECT_EQ(
        bus.ostrel({"call", "quitter", "1"}),
        (RunResult{10, "Result: Parcel(0 bytes)\n",
                   "ostrel: Transaction failed with status -104 (Connection reset by peer)\n"}));
    EXPECT_EQ(quitter->readLine(), "quitter 1 32");
    EXPECT_EQ(bus.ostrel({"check", "quitter"}), (RunResult{0, "Service quitter: not found\n", ""}));
}

TEST_F(Call, TokenIsTheServicesOwn) {
    ASSERT_NE(bus.startStub({"--token", "x.IOther", "other"}), nullptr);
    // The echoed data carries the token the service was started with, not the stub's default
    // token.
    EXPECT_EQ(bus.ostrel({"call", "other", "2"}),
              (RunResult{0, echoResult(2, callData("x.IOther")), ""}));
}

}  // namespace
}  // namespace testing_support
