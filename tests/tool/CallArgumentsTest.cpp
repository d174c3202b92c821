// The call argument grammar: what each keyword writes, and where an argument error stops it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "call.h"
#include "intent.h"

namespace ostrel {
namespace {

using corvane::Parcel;
using corvane::String16;

struct Written {
    std::string error;
    std::vector<uint8_t> bytes;
    int cursor;
};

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

TEST(CallArguments, IntegersConvertAsAtoiDoes) {
    Parcel wanted;
    wanted.writeInt32(0);
    wanted.writeInt32(12);
    wanted.writeInt32(-3);
    EXPECT_EQ(write({"i32", "abc", "i32", "12xyz", "i32", "  -3"}).bytes, bytesOf(wanted));
}

TEST(CallArguments, MissingValuesAreErrors) {
    EXPECT_EQ(write({"i32"}).error, "no integer supplied for 'i32'");
    EXPECT_EQ(write({"i32", "1", "s16"}).error, "no string supplied for 's16'");
}

TEST(CallArguments, UnknownWordsStopTheLoop) {
    Written written = write({"I32", "1", "i32", "2"});
    EXPECT_EQ(written.error, "unknown option I32");
    EXPECT_EQ(written.cursor, 1);
    EXPECT_EQ(write({"-5"}).error, "unknown option -5");
}

TEST(CallArguments, IntentTakesEveryKeyedWordAfterIt) {
    Parcel wanted;
    writeIntentRecord(wanted, IntentRecord{"A", nullptr, nullptr, 0, nullptr});
    Written written = write({"intent", "action=A", "i32", "5"});
    EXPECT_EQ(written.error, "");
    EXPECT_EQ(written.bytes, bytesOf(wanted));
}

TEST(CallArguments, AnEmptyWordAfterAnIntentIsAnError) {
    EXPECT_EQ(write({"intent", "action=A", ""}).error, "unknown option ");
    EXPECT_EQ(write({"intent", "=", "i32", "1"}).error, "unknown option =");
}

}  // namespace
}  // namespace ostrel
