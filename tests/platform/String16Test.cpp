// UTF-8 decoding into String16 and encoding back.
#include "corvane/String16.h"

#include <gtest/gtest.h>

#include "corvane/String8.h"

namespace corvane {
namespace {

// Uses the pointer-and-length constructor and returns the raw UTF-16 units, so replacements and
// surrogates can be compared unit by unit.
std::u16string decode(const std::string& bytes) {
    return String16(bytes.data(), bytes.size()).units();
}

constexpr char16_t kFffd = 0xFFFD;

TEST(String16, DecodesWellFormedUtf8) {
    EXPECT_EQ(decode("plain"), u"plain");
    EXPECT_EQ(decode("caf\xC3\xA9"), u"caf\u00E9");
    EXPECT_EQ(decode("\xE2\x82\xAC"), u"\u20AC");
    // EF BF BF is U+FFFF, decoded as itself rather than replaced.
    EXPECT_EQ(decode("\xEF\xBF\xBF"), u"\uFFFF");
    EXPECT_EQ(String16("\xC3\xA9").size(), 1u);
}

// U+1F600 minus 0x10000 is 0xF600; its high ten bits, 0x3D, give D83D and its low ten bits, 0x200,
// give DE00. The other two rows are the highest and lowest code points that need a pair.
TEST(String16, AstralCodePointsBecomeSurrogatePairs) {
    EXPECT_EQ(decode("\xF0\x9F\x98\x80"), (std::u16string{0xD83D, 0xDE00}));
    EXPECT_EQ(decode("\xF4\x8F\xBF\xBF"), (std::u16string{0xDBFF, 0xDFFF}));
    EXPECT_EQ(decode("\xF0\x90\x80\x80"), (std::u16string{0xD800, 0xDC00}));
}

// Each byte of a rejected sequence becomes one U+FFFD, not one per sequence: overlong forms,
// encoded surrogates, values past U+10FFFF and leads of F5 and up; after a stray continuation
// byte, decoding resumes with the next byte.
TEST(String16, EachByteOfAnIllFormedSequenceBecomesOneReplacement) {
    EXPECT_EQ(decode("\xC0\x80"), std::u16string(2, kFffd)) << "overlong NUL";
    EXPECT_EQ(decode("\xE0\x80\xAF"), std::u16string(3, kFffd)) << "overlong slash";
    EXPECT_EQ(decode("\xF0\x80\x80\xAF"), std::u16string(4, kFffd)) << "overlong in four";
    EXPECT_EQ(decode("\xED\xA0\x80"), std::u16string(3, kFffd)) << "surrogate";
    EXPECT_EQ(decode("\xF4\x90\x80\x80"), std::u16string(4, kFffd)) << "above U+10FFFF";
    EXPECT_EQ(decode("\xF5\x80"), std::u16string(2, kFffd)) << "impossible lead";
    EXPECT_EQ(decode("\xFF"), std::u16string(1, kFffd));
    EXPECT_EQ(decode("a\x80z"), (std::u16string{u'a', kFffd, u'z'})) << "stray continuation";
}

// A sequence cut short gives one replacement per byte present, and the 'A' that interrupts one is
// still decoded as itself.
TEST(String16, TruncatedSequencesStopAtTheirEnd) {
    EXPECT_EQ(decode("\xE2\x82"), std::u16string(2, kFffd));
    EXPECT_EQ(decode("\xE2\x82"
                     "A"),
              (std::u16string{kFffd, kFffd, u'A'}));
    EXPECT_EQ(decode("\xF0\x9F\x98"), std::u16string(3, kFffd));
    // The NUL terminator is never taken as part of a sequence.
    EXPECT_EQ(String16("x\xE2").units(), (std::u16string{u'x', kFffd}));
}

TEST(String16, NullAndEmptyInputGiveTheEmptyString) {
    // A null pointer is taken as the empty string rather than read.
    EXPECT_TRUE(String16(static_cast<const char*>(nullptr)).empty());
    EXPECT_TRUE(String16("").empty());
}

TEST(String8, EncodesUtf16AsUtf8) {
    EXPECT_EQ(String8(String16("caf\xC3\xA9 \xF0\x9F\x98\x80")).bytes(),
              "caf\xC3\xA9 \xF0\x9F\x98\x80");
    // A lone high surrogate, even one followed by a valid unit, and a lone low surrogate both
    // encode as EF BF BD, the UTF-8 form of U+FFFD.
    EXPECT_EQ(String8(String16(u"\xD800x", 2)).bytes(), "\xEF\xBF\xBDx") << "lone surrogate";
    EXPECT_EQ(String8(String16(u"\xDC00", 1)).bytes(), "\xEF\xBF\xBD");
}

// append returns the string so that calls chain; null and empty text add nothing.
TEST(String8, AppendsNulTerminatedText) {
    String8 text;
    text.append("ab").append(nullptr).append("").append("c");
    EXPECT_STREQ(text.c_str(), "abc");
    EXPECT_EQ(text.size(), 3u);
}

}  // namespace
}  // namespace corvane
