// The number grammar of CODE, i32 and launchFlags: what is a number, and the bits it gives.
#include "Number.h"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

// Leading whitespace of all six kinds and one sign are allowed. Negatives give their 32-bit two's
// complement, so -5 is 0xFFFFFFFB. 2147483648 and -2147483648 give the same bits.
TEST(Number, AcceptedWordsAndTheirBits) {
    struct Row {
        const char* text;
        uint32_t bits;
    };
    const Row rows[] = {
        {"0", 0},
        {"42", 42},
        {"+42", 42},
        {"007", 7},
        {"-0", 0},
        {" \t\n\v\f\r7", 7},
        {"-5", 0xFFFFFFFB},
        {"-1", 0xFFFFFFFF},
        {"4294967295", 0xFFFFFFFF},
        {"2147483647", 0x7FFFFFFF},
        {"2147483648", 0x80000000},
        {"-2147483648", 0x80000000},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(parseNumber(row.text), row.bits) << "'" << row.text << "'";
    }
}

// Trailing whitespace, a second sign, hex, exponents, separators, and anything beyond 4294967295
// or below -2147483648 are rejected.
TEST(Number, EverythingElseIsRejected) {
    for (const char* text :
         {"",        " ",     "+",          "-",           "abc",
          "x1",      "12abc", "1 ",         "7\n",         "+-1",
          "-+1",     "--1",   "++1",        "0x10",        "1e3",
          "1.0",     "1,000", "4294967296", "-2147483649", "99999999999999999999999",
          "\xD9\xA1"}) {
        EXPECT_EQ(parseNumber(text), std::nullopt) << "'" << text << "'";
    }
}

}  // namespace
}  // namespace ostrel
