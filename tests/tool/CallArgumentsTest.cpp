// The call argument grammar: what each keyword writes, and where an argument error stops it.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "call.h"
#include "intent.h"

namespace ostrel {
namespace {

using corvane::Parcel;
using corvane::String16;

// One run of writeCallArguments: its error text, empty on success, the bytes it left in the
// parcel, and the cursor where it stopped.
struct Written {
    std::string error;
    std::vector<uint8_t> bytes;
    int cursor;
};

// argv points into the strings of words, which stay alive until the copy on return, and the cursor
// starts at 0 because no program name comes first here.
Written write(std::vector<std::string> words) {
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    int cursor = 0;
    Parcel data;
    std::string error =
        writeCallArguments(static_cast<int>(argv.size()), argv.data(), &cursor, &data);
    return {error, std::vector<uint8_t>(data.data(), data.data() + data.dataSize()), cursor};
}

// The written bytes of a parcel, so that a parcel built with the Parcel writers can be compared
// byte for byte with what write produced.
std::vector<uint8_t> bytesOf(const Parcel& parcel) {
    return std::vector<uint8_t>(parcel.data(), parcel.data() + parcel.dataSize());
}

TEST(CallArguments, KeywordsWriteInOrder) {
    Parcel wanted;
    wanted.writeInt32(7);
    wanted.writeString16(String16("hello"));
    (void)wanted.writeStrongBinder(nullptr);
    wanted.writeInt32(-5);
    Written written = write({"i32", "7", "s16", "hello", "null", "i32", "-5"});
    EXPECT_EQ(written.error, "");
    EXPECT_EQ(written.bytes, bytesOf(wanted));
}

TEST(CallArguments, IntegersAreChecked) {
    Parcel wanted;
    wanted.writeInt32(-3);
    wanted.writeInt32(-1);
    wanted.writeInt32(INT32_MIN);
    // Leading blanks are skipped, and "4294967295" keeps its 32 bits, so it is written as -1.
    EXPECT_EQ(write({"i32", "  -3", "i32", "4294967295", "i32", "-2147483648"}).bytes,
              bytesOf(wanted));
    // Each bad word stands as the second value; a cursor of 4 lies one past the bad word, so the
    // third i32 and its 2 are never reached.
    for (const char* bad : {"abc", "12xyz", "4294967296", ""}) {
        Written written = write({"i32", "1", "i32", bad, "i32", "2"});
        EXPECT_EQ(written.error, std::string("invalid integer '") + bad + "' for 'i32'");
        EXPECT_EQ(written.cursor, 4) << "nothing after the bad word is read";
    }
}

// A keyword that is the last word has no value to take.
TEST(CallArguments, MissingValuesAreErrors) {
    EXPECT_EQ(write({"i32"}).error, "no integer supplied for 'i32'");
    EXPECT_EQ(write({"i32", "1", "s16"}).error, "no string supplied for 's16'");
}

// Keywords are matched case by case, and a bare "-5" is not taken as a value; the cursor stops
// just past the unknown word.
TEST(CallArguments, UnknownWordsStopTheLoop) {
    Written written = write({"I32", "1", "i32", "2"});
    EXPECT_EQ(written.error, "unknown option I32");
    EXPECT_EQ(written.cursor, 1);
    EXPECT_EQ(write({"-5"}).error, "unknown option -5");
}

// The i32 keyword ends the first record after action=A, and an intent followed directly by s16
// writes a record of start values.
TEST(CallArguments, KeywordsEndAnIntentRecord) {
    Parcel wanted;
    writeIntentRecord(wanted, IntentRecord{"A", nullptr, nullptr, 0, nullptr});
    wanted.writeInt32(5);
    writeIntentRecord(wanted, IntentRecord{});
    wanted.writeString16(String16("s"));
    (void)wanted.writeStrongBinder(nullptr);
    Written written = write({"intent", "action=A", "i32", "5", "intent", "s16", "s", "null"});
    EXPECT_EQ(written.error, "");
    EXPECT_EQ(written.bytes, bytesOf(wanted));
}

TEST(CallArguments, LaunchFlagsThatAreNoNumberAreErrors) {
    // Hex is not accepted, and in "launchFlags==12abc" the run of equals signs is skipped, so the
    // value checked is 12abc.
    EXPECT_EQ(write({"intent", "launchFlags=0x10"}).error,
              "invalid integer '0x10' for 'launchFlags'");
    EXPECT_EQ(write({"intent", "launchFlags==12abc"}).error,
              "invalid integer '12abc' for 'launchFlags'");
}

TEST(CallArguments, AnEmptyWordAfterAnIntentIsAnError) {
    // An empty word or "=" has no key, so it ends the record and is then read as a keyword; the
    // first message ends right after "option ".
    EXPECT_EQ(write({"intent", "action=A", ""}).error, "unknown option ");
    EXPECT_EQ(write({"intent", "=", "i32", "1"}).error, "unknown option =");
}

}  // namespace
}  // namespace ostrel
