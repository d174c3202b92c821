// narrowToAscii: printable ASCII through, everything else one '?', NUL dropped.
#include <gtest/gtest.h>

#include "list.h"

namespace ostrel {
namespace {

using corvane::String16;

std::string narrow(const std::u16string& units) {
    return narrowToAscii(String16(units)).bytes();
}

TEST(NarrowToAscii, PrintableAsciiPassesUnchanged) {
    EXPECT_EQ(narrow(u" demo.IAlpha~!"), " demo.IAlpha~!");
    EXPECT_EQ(narrow(u""), "");
}

TEST(NarrowToAscii, NulIsDropped) {
    EXPECT_EQ(narrow(std::u16string(u"a\0b", 3)), "ab");
}

TEST(NarrowToAscii, ControlsAndDeleteBecomeQuestionMarks) {
    EXPECT_EQ(narrow(u"a\nb\rc\x1b[2Jd\x7f"), "a?b?c?[2Jd?");
    EXPECT_EQ(narrow(u"\x01\x1f\t"), "???");
}

TEST(NarrowToAscii, EachUnitAbove7FBecomesOneQuestionMark) {
    EXPECT_EQ(narrow(u"caf\u00e9"), "caf?");
    EXPECT_EQ(narrow(u"\u20ac\uffff"), "??");
    // An astral character is two code units, so two marks.
    EXPECT_EQ(narrow(u"x\U0001F600y"), "x??y");
}

}  // namespace
}  // namespace ostrel
