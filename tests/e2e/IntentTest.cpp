// ostrel call with an intent record, checked byte for byte through the echoing stub.
#include <gtest/gtest.h>

#include "Bus.h"
#include "Echo.h"
#include "intent.h"

namespace testing_support {
namespace {

using corvane::Parcel;
using ostrel::IntentRecord;

// kAbsent stands in for a null text field. kNoCategories is a category count of zero. kEndOfRecord
// is the last int32 of every record.
constexpr int32_t kAbsent = -1;
constexpr int32_t kNoCategories = 0;
constexpr int32_t kEndOfRecord = -1;

// A null pointer is written as the int32 -1, and any other text as a String16. So an absent field
// and an empty one travel differently.
void writeText(Parcel& data, const char* text) {
    if (text == nullptr) {
        data.writeInt32(kAbsent);
    } else {
        data.writeString16(corvane::String16(text));
    }
}

// The record as it must travel, written out here rather than by the code under test.
void writeExpected(Parcel& data, const IntentRecord& record) {
    // The fields travel in a fixed order: action, data and type as text, then launchFlags,
    // component, the category count and the end marker. For an all-absent record that is the seven
    // int32s -1, -1, -1, 0, -1, 0, -1.
    for (const char* text : {record.action, record.data, record.type}) {
        writeText(data, text);
    }
    data.writeInt32(record.launchFlags);
    writeText(data, record.component);
    // The count is always zero here. Categories given on the command line are not expected in the
    // parcel.
    data.writeInt32(kNoCategories);
    data.writeInt32(kEndOfRecord);
}

class Intent : public ::testing::Test {
  protected:
    // A failed ASSERT in SetUp ends the test before its body runs, so no test calls a stub that is
    // not there.
    void SetUp() override { ASSERT_NE(bus.startStub({"echo"}), nullptr); }

    // Every call uses code 4 and puts the intent words after the word "intent".
    RunResult callWith(std::vector<std::string> intentWords) {
        std::vector<std::string> args{"call", "echo", "4", "intent"};
        args.insert(args.end(), intentWords.begin(), intentWords.end());
        return bus.ostrel(args);
    }

    // The expected result is status 0 and empty stderr, with the echo of code 4 showing
    // callData()'s parcel followed by the record.
    static RunResult sent(const IntentRecord& record) {
        Parcel data = callData();
        writeExpected(data, record);
        return RunResult{0, echoResult(4, data), ""};
    }

    Bus bus;
};

// With no words after "intent", the record is still sent, with every field absent and launchFlags
// 0.
TEST_F(Intent, NothingAfterItWritesAbsentFields) {
    Parcel data = callData();
    for (int32_t value : {-1, -1, -1, 0, -1, 0, -1}) {
        data.writeInt32(value);
    }
    EXPECT_EQ(callWith({}), (RunResult{0, echoResult(4, data), ""}));
}

TEST_F(Intent, EveryField) {
    EXPECT_EQ(callWith({"action=A", "data=D", "type=T", "launchFlags=16", "component=P"}),
              sent(IntentRecord{"A", "D", "T", 16, "P"}));
}

// An empty value, a bare key and an unknown key all leave the record as IntentRecord{}. A leading
// "=" or a doubled "=" still yields action A. UTF-8 bytes in a value arrive unchanged.
TEST_F(Intent, KeyGrammarEdges) {
    EXPECT_EQ(callWith({"action="}), sent(IntentRecord{}));
    EXPECT_EQ(callWith({"action"}), sent(IntentRecord{}));
    EXPECT_EQ(callWith({"=action=A"}), sent(IntentRecord{"A", nullptr, nullptr, 0, nullptr}));
    EXPECT_EQ(callWith({"action==A"}), sent(IntentRecord{"A", nullptr, nullptr, 0, nullptr}));
    EXPECT_EQ(callWith({"foo=bar"}), sent(IntentRecord{}));
    EXPECT_EQ(callWith({"data=caf\xC3\xA9"}),
              sent(IntentRecord{nullptr, "caf\xC3\xA9", nullptr, 0, nullptr}));
}

// Everything after the key's "=" run is kept, later "=" signs included. For example, "type==a=b=="
// gives "a=b==" and "component=P=" gives "P=".
TEST_F(Intent, ValuesAreKeptWhole) {
    EXPECT_EQ(callWith({"action=A=B"}), sent(IntentRecord{"A=B", nullptr, nullptr, 0, nullptr}));
    EXPECT_EQ(callWith({"data=http://x/?q=1&r=2"}),
              sent(IntentRecord{nullptr, "http://x/?q=1&r=2", nullptr, 0, nullptr}));
    EXPECT_EQ(callWith({"type==a=b==", "component=P="}),
              sent(IntentRecord{nullptr, nullptr, "a=b==", 0, "P="}));
}

// Once a record is written, "i32", "s16" and "null" are typed arguments again. A second "intent"
// starts a fresh record after them.
TEST_F(Intent, KeywordsAfterTheRecordAreTypedArguments) {
    Parcel data = callData();
    writeExpected(data, IntentRecord{"A", nullptr, nullptr, 0, nullptr});
    data.writeInt32(5);
    data.writeString16(corvane::String16("s"));
    (void)data.writeStrongBinder(nullptr);
    writeExpected(data, IntentRecord{nullptr, "D", nullptr, 0, nullptr});
    EXPECT_EQ(callWith({"action=A", "i32", "5", "s16", "s", "null", "intent", "data=D"}),
              (RunResult{0, echoResult(4, data), ""}));
}

// A later key replaces an earlier one. A bare or empty launchFlags sets it back to 0. 4294967295
// is sent as the int32 -1.
TEST_F(Intent, OverridesAndLaunchFlags) {
    EXPECT_EQ(callWith({"type=a", "type=b", "launchFlags=3", "launchFlags=-2"}),
              sent(IntentRecord{nullptr, nullptr, "b", -2, nullptr}));
    EXPECT_EQ(callWith({"launchFlags"}), sent(IntentRecord{}));
    EXPECT_EQ(callWith({"launchFlags=7", "launchFlags="}), sent(IntentRecord{}));
    EXPECT_EQ(callWith({"launchFlags=4294967295"}),
              sent(IntentRecord{nullptr, nullptr, nullptr, -1, nullptr}));
}

// Categories words of any shape are accepted, yet the count written stays zero.
TEST_F(Intent, CategoriesAreAcceptedInAnyNumber) {
    EXPECT_EQ(callWith({"categories=a,b,,c", "categories", "categories=,,", "component=P"}),
              sent(IntentRecord{nullptr, nullptr, nullptr, 0, "P"}));
}

// Typed arguments given before "intent" keep their place ahead of the record.
TEST_F(Intent, TypedArgumentsBeforeTheRecordStay) {
    Parcel data = callData();
    data.writeInt32(9);
    writeExpected(data, IntentRecord{"go", nullptr, nullptr, 0, nullptr});
    EXPECT_EQ(bus.ostrel({"call", "echo", "4", "i32", "9", "intent", "action=go"}),
              (RunResult{0, echoResult(4, data), ""}));
}

// An empty word is reported as an unknown option with nothing after the colon. The exit status is
// 10 and the usage text goes to stdout. A word of only "==" is refused the same way.
TEST_F(Intent, EmptyWordAfterTheRecordIsAnError) {
    EXPECT_EQ(callWith({"action=A", ""}), (RunResult{10, kUsage, "ostrel: unknown option \n"}));
    EXPECT_EQ(callWith({"=="}), (RunResult{10, kUsage, "ostrel: unknown option ==\n"}));
}

}  // namespace
}  // namespace testing_support
