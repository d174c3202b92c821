// The intent key grammar and the record it writes.
#include "intent.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel {
namespace {

using corvane::Parcel;
using corvane::String16;

// Mutable copies of the words, as strtok_r writes into them.
class Words {
  public:
    // The pointers are taken only after storage_ holds every word, so no later growth of storage_
    // moves a string they point into.
    Words(std::initializer_list<std::string> words) : storage_(words) {
        for (std::string& word : storage_) {
            pointers_.push_back(word.data());
        }
    }
    int count() const { return static_cast<int>(pointers_.size()); }
    char** argv() { return pointers_.data(); }

  private:
    std::vector<std::string> storage_;
    std::vector<char*> pointers_;
};

struct Parsed {
    Parcel record;
    int cursor;
    std::string error;
};

// The record is written even after an error, so the parsed fields up to the bad word appear in it.
Parsed parse(Words words) {
    int cursor = 0;
    IntentRecord record;
    std::string error = parseIntent(words.count(), words.argv(), &cursor, &record);
    Parsed parsed{Parcel(), cursor, error};
    writeIntentRecord(parsed.record, record);
    return parsed;
}

// The record's layout: action, data, type, flags, component, then a fixed 0 and -1.
Parcel expected(const char* action, const char* data, const char* type, int32_t flags,
                const char* component) {
    Parcel parcel;
    writeNullableString(parcel, action);
    writeNullableString(parcel, data);
    writeNullableString(parcel, type);
    parcel.writeInt32(flags);
    writeNullableString(parcel, component);
    parcel.writeInt32(0);
    parcel.writeInt32(-1);
    return parcel;
}

void expectSameBytes(const Parcel& actual, const Parcel& wanted) {
    // The sizes are asserted first, so a length mismatch stops the test before the byte
    // comparison.
    ASSERT_EQ(actual.dataSize(), wanted.dataSize());
    EXPECT_EQ(std::vector<uint8_t>(actual.data(), actual.data() + actual.dataSize()),
              std::vector<uint8_t>(wanted.data(), wanted.data() + wanted.dataSize()));
}

// An absent string (nullptr) and an empty one are written differently: -1 against an empty
// String16.
TEST(WriteNullableString, AbsentIsMinusOneAndTextIsAString16) {
    Parcel absent;
    writeNullableString(absent, nullptr);
    Parcel minusOne;
    minusOne.writeInt32(-1);
    expectSameBytes(absent, minusOne);

    Parcel text;
    writeNullableString(text, "");
    Parcel empty;
    empty.writeString16(String16());
    expectSameBytes(text, empty);
}

TEST(IntentGrammar, NoWordsWriteTheStartValues) {
    Parsed parsed = parse({});
    expectSameBytes(parsed.record, expected(nullptr, nullptr, nullptr, 0, nullptr));
    // 28 bytes: three absent strings at 4 each, 4 for flags, 4 for the absent component, and the
    // trailing 0 and -1.
    EXPECT_EQ(parsed.record.dataSize(), 28u);
}

TEST(IntentGrammar, EveryKeyFillsItsField) {
    Parsed parsed = parse({"action=A", "data=D", "type=T", "launchFlags=16", "component=P"});
    expectSameBytes(parsed.record, expected("A", "D", "T", 16, "P"));
    // Cursor 5 means all five words were taken.
    EXPECT_EQ(parsed.cursor, 5);
}

// An empty value or a bare key leaves the field absent. Leading equals signs before the key are
// skipped, and equals signs inside the value are kept.
TEST(IntentGrammar, ValueIsEverythingAfterTheRunOfEqualsSigns) {
    expectSameBytes(parse({"action="}).record, expected(nullptr, nullptr, nullptr, 0, nullptr));
    expectSameBytes(parse({"action"}).record, expected(nullptr, nullptr, nullptr, 0, nullptr));
    expectSameBytes(parse({"action=="}).record, expected(nullptr, nullptr, nullptr, 0, nullptr));
    expectSameBytes(parse({"=action=A"}).record, expected("A", nullptr, nullptr, 0, nullptr));
    expectSameBytes(parse({"action=A=B"}).record, expected("A=B", nullptr, nullptr, 0, nullptr));
    expectSameBytes(parse({"action==A"}).record, expected("A", nullptr, nullptr, 0, nullptr));
    expectSameBytes(parse({"data=http://x/?q=1&r=2=="}).record,
                    expected(nullptr, "http://x/?q=1&r=2==", nullptr, 0, nullptr));
}

TEST(IntentGrammar, LaterKeysOverrideEarlierOnes) {
    expectSameBytes(parse({"action=A", "action=B", "launchFlags=3", "launchFlags=-7"}).record,
                    expected("B", nullptr, nullptr, -7, nullptr));
    // A bare key resets its field to absent.
    expectSameBytes(parse({"action=A", "action"}).record,
                    expected(nullptr, nullptr, nullptr, 0, nullptr));
}

TEST(IntentGrammar, LaunchFlagsAreCheckedNumbers) {
    // A bare launchFlags or an empty value gives 0, and 4294967295 keeps its bits as -1. A bad
    // value stops at cursor 1, on that word, so data=D is never read.
    expectSameBytes(parse({"launchFlags"}).record, expected(nullptr, nullptr, nullptr, 0, nullptr));
    expectSameBytes(parse({"launchFlags=5", "launchFlags="}).record,
                    expected(nullptr, nullptr, nullptr, 0, nullptr));
    expectSameBytes(parse({"launchFlags=4294967295"}).record,
                    expected(nullptr, nullptr, nullptr, -1, nullptr));
    Parsed bad = parse({"action=A", "launchFlags=abc", "data=D"});
    EXPECT_EQ(bad.error, "invalid integer 'abc' for 'launchFlags'");
    EXPECT_EQ(bad.cursor, 1);
}

TEST(IntentGrammar, UnknownKeysAndCategoriesChangeNothing) {
    // Unknown keys and categories, empty parts included, are consumed but change nothing; cursor 4
    // means all four words were taken.
    Parsed parsed = parse({"foo=bar", "categories=a,b,,c", "categories", "categories=,"});
    expectSameBytes(parsed.record, expected(nullptr, nullptr, nullptr, 0, nullptr));
    EXPECT_EQ(parsed.cursor, 4);
}

TEST(IntentGrammar, StopsAtTheFirstWordWithoutAKeyOrAtAKeyword) {
    // Words without a key and keywords are left unconsumed for the caller. "I32" counts as an
    // unknown key, so it is consumed.
    EXPECT_EQ(parse({"action=A", "", "data=D"}).cursor, 1);
    EXPECT_EQ(parse({"action=A", "==", "data=D"}).cursor, 1);
    EXPECT_EQ(parse({"="}).cursor, 0);
    for (const char* keyword : {"i32", "s16", "null", "intent"}) {
        Parsed parsed = parse({"action=A", keyword, "data=D"});
        EXPECT_EQ(parsed.cursor, 1) << keyword;
        expectSameBytes(parsed.record, expected("A", nullptr, nullptr, 0, nullptr));
    }
    EXPECT_EQ(parse({"I32", "i32="}).cursor, 2) << "only the exact words end the record";
}

}  // namespace
}  // namespace ostrel
