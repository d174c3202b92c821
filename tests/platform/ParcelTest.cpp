// Parcel layout, bounded reads of short and malformed data, and the dump.
#include "corvane/Parcel.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "Echo.h"
#include "corvane/ServiceObject.h"
#include "corvane/TextOutput.h"

namespace corvane {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies exactly the written region, from data() up to dataSize(), so a test can compare the wire
// bytes with an expected vector or feed them back through parcelOf.
Bytes bytesOf(const Parcel& parcel) {
    return Bytes(parcel.data(), parcel.data() + parcel.dataSize());
}

// Builds a parcel from given bytes through setData, which is how the read tests get hand-made,
// short or malformed input; reading starts at the first byte, as the round trip below shows.
Parcel parcelOf(const Bytes& bytes) {
    Parcel parcel;
    parcel.setData(bytes.data(), bytes.size());
    return parcel;
}

std::string dump(const Parcel& parcel) {
    return testing_support::dumpOf(parcel);
}

// Each int32 takes four bytes, lowest byte first: -2 is 0xFFFFFFFE in two's complement, hence FE
// FF FF FF.
TEST(Parcel, Int32IsFourLittleEndianBytes) {
    Parcel parcel;
    parcel.writeInt32(1);
    parcel.writeInt32(-2);
    EXPECT_EQ(bytesOf(parcel), (Bytes{1, 0, 0, 0, 0xFE, 0xFF, 0xFF, 0xFF}));
}

// "abc" is a length word of 3, then three 16-bit units (6 bytes), then two zero bytes that bring
// 10 bytes up to 12, so the int32 7 after it starts on a four-byte boundary.
TEST(Parcel, String16IsLengthThenUnitsPaddedToFour) {
    Parcel parcel;
    parcel.writeString16(String16("abc"));
    parcel.writeInt32(7);
    EXPECT_EQ(bytesOf(parcel), (Bytes{3, 0, 0, 0, 'a', 0, 'b', 0, 'c', 0, 0, 0, 7, 0, 0, 0}));
}

// A reader can therefore take the token with readString16, with no format of its own.
TEST(Parcel, InterfaceTokenIsWrittenAsAString) {
    Parcel token;
    token.writeInterfaceToken(String16("x.IY"));
    Parcel text;
    text.writeString16(String16("x.IY"));
    EXPECT_EQ(bytesOf(token), bytesOf(text));
}

// A null binder appends two zero words, 8 bytes; a live ServiceObject is refused with -EOPNOTSUPP
// and dataSize stays 8, so the failed write appends nothing.
TEST(Parcel, NullBinderIsTwoZeroWordsAndLiveObjectsAreRefused) {
    Parcel parcel;
    EXPECT_EQ(parcel.writeStrongBinder(nullptr), 0);
    EXPECT_EQ(bytesOf(parcel), Bytes(8, 0));
    sp<IBinder> object = makeStrong<ServiceObject>(String16("t"));
    EXPECT_EQ(parcel.writeStrongBinder(object), -EOPNOTSUPP);
    EXPECT_EQ(parcel.dataSize(), 8u);
}

TEST(Parcel, ReadsBackWhatWasWritten) {
    Parcel parcel;
    parcel.writeInt32(-5);
    // Besides ASCII this holds é, two bytes of UTF-8 but one unit, and an emoji that becomes two
    // UTF-16 units.
    parcel.writeString16(String16("h\xC3\xA9llo \xF0\x9F\x98\x80"));
    parcel.writeString16(String16());
    Parcel copy = parcelOf(bytesOf(parcel));
    EXPECT_EQ(copy.readInt32(), -5);
    EXPECT_EQ(copy.readString16(), String16("h\xC3\xA9llo \xF0\x9F\x98\x80"));
    EXPECT_EQ(copy.readString16(), String16());
    EXPECT_EQ(copy.readStatus(), 0);
    // Reading ends exactly at dataSize, so every length word, unit and padding byte was consumed,
    // the empty string's included.
    EXPECT_EQ(copy.readPosition(), copy.dataSize());
}

// A length of -1 (all ones) reads as the empty string without error and with no units or padding
// after it: the int32 9 at offset 4 still reads correctly.
TEST(Parcel, MinusOneLengthReadsAsEmptyWithoutError) {
    Parcel parcel = parcelOf({0xFF, 0xFF, 0xFF, 0xFF, 9, 0, 0, 0});
    EXPECT_EQ(parcel.readString16(), String16());
    EXPECT_EQ(parcel.readStatus(), 0);
    EXPECT_EQ(parcel.readInt32(), 9);
}

TEST(Parcel, ShortOrMalformedValuesReadEmptyAndReportAnError) {
    struct Case {
        const char* what;
        Bytes bytes;
    };
    // Each case fails a different check: the length word is cut short; a length of 4 needs 8 bytes
    // of units but 4 follow; one unit needs 4 bytes with its padding but 2 follow; -2 is a
    // negative length other than -1; and 0x7FFFFFFF units would need over 4 GiB against the 4
    // bytes present.
    const Case cases[] = {
        {"empty parcel", {}},
        {"three bytes of length", {1, 0, 0}},
        {"length beyond the data", {4, 0, 0, 0, 'a', 0, 'b', 0}},
        {"units without their padding", {1, 0, 0, 0, 'a', 0}},
        {"negative length", {0xFE, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}},
        {"largest length", {0xFF, 0xFF, 0xFF, 0x7F, 'a', 0, 0, 0}},
    };
    for (const Case& c : cases) {
        Parcel parcel = parcelOf(c.bytes);
        EXPECT_EQ(parcel.readString16(), String16()) << c.what;
        EXPECT_EQ(parcel.readStatus(), -EBADMSG) << c.what;
        // The error sticks: nothing after it reads as data.
        EXPECT_EQ(parcel.readInt32(), 0) << c.what;
        EXPECT_EQ(parcel.readStatus(), -EBADMSG) << c.what;
    }
}

// Two bytes are short of an int32, so the read yields 0 and sets -EBADMSG just as the string reads
// do.
TEST(Parcel, ShortIntegerReadsZero) {
    Parcel parcel = parcelOf({7, 0});
    EXPECT_EQ(parcel.readInt32(), 0);
    EXPECT_EQ(parcel.readStatus(), -EBADMSG);
}

// With no data the dump is the header line alone, with no row and no trailing newline.
TEST(Parcel, EmptyDumpIsTheHeaderAlone) {
    EXPECT_EQ(dump(Parcel()), "Parcel(0 bytes)");
}

// A row is two spaces, an 8-digit hex offset, two spaces, 8 hex bytes, an extra space, 8 more, two
// spaces, then the bytes as text between bars. The 21 bytes make a full row at offset 0 and a
// 5-byte row at 0x10 whose hex column is padded so its text lines up; 0x01 and 0xFF show as '.'.
// Rows are joined by newlines, with none after the last.
TEST(Parcel, DumpRowsMatchHexdump) {
    Bytes bytes;
    for (char c : std::string("ABCDEFGHIJKLMNOPQRS")) {
        bytes.push_back(static_cast<uint8_t>(c));
    }
    bytes.push_back(0x01);
    bytes.push_back(0xFF);
    Parcel parcel;
    parcel.setData(bytes.data(), bytes.size());
    EXPECT_EQ(dump(parcel),
              "Parcel(21 bytes)\n"
              "  00000000  41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50  |ABCDEFGHIJKLMNOP|\n"
              "  00000010  51 52 53 01 ff                                    |QRS..|");
}

// Rows that end before the 8-byte half, or just past it, are padded to the same width, so the text
// column starts in the same place for 2 and for 9 bytes.
TEST(Parcel, DumpPadsRowsShorterThanHalf) {
    Parcel parcel;
    parcel.setData(reinterpret_cast<const uint8_t*>("AB"), 2);
    EXPECT_EQ(dump(parcel),
              "Parcel(2 bytes)\n"
              "  00000000  41 42                                             |AB|");
    parcel.setData(reinterpret_cast<const uint8_t*>("12345678A"), 9);
    EXPECT_EQ(dump(parcel),
              "Parcel(9 bytes)\n"
              "  00000000  31 32 33 34 35 36 37 38  41                       |12345678A|");
}

// Only 0x20 through 0x7E print as themselves; NUL, 0x1F, DEL, 0x80 and the newline become '.',
// while '|' prints as is even though it also closes the column.
TEST(Parcel, DumpShowsOnlyPrintableAscii) {
    Bytes bytes{0x00, 0x1F, 0x20, 0x7E, 0x7F, 0x80, '\n', '|'};
    Parcel parcel = parcelOf(bytes);
    EXPECT_EQ(dump(parcel),
              "Parcel(8 bytes)\n"
              "  00000000  00 1f 20 7e 7f 80 0a 7c                           |.. ~...||");
}

// Whatever bytes resetForFill leaves, 1 MiB makes 65536 rows, each preceded by one newline, so
// counting newlines counts rows.
TEST(Parcel, LargeDumpHasOneRowPerSixteenBytes) {
    Parcel parcel;
    const size_t size = 1u << 20;
    parcel.resetForFill(size);
    std::string text = dump(parcel);
    size_t rows = 0;
    for (char c : text) {
        rows += c == '\n' ? 1 : 0;
    }
    EXPECT_EQ(rows, size / 16);
    // A full row is 80 characters (2 + 8 + 2 + 48 hex columns + 2 + 18 for the bars and 16
    // characters), so the last 80 are the last row, at offset 0xFFFF0, which is 1048576 - 16.
    EXPECT_EQ(text.substr(text.size() - 80, 10), "  000ffff0");
}

}  // namespace
}  // namespace corvane
