// UTF-8 to UTF-16 decoding that never reads past the end of its input.
#include "corvane/String16.h"

#include <cstring>

namespace corvane {

namespace {

constexpr char16_t kReplacement = 0xFFFD;

bool isContinuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Appends the decoding of one sequence starting at in[0]; returns the bytes consumed.
size_t decodeOne(const unsigned char* in, size_t left, std::u16string& out) {
    unsigned char lead = in[0];
    if (lead < 0x80) {
        out.push_back(lead);
        return 1;
    }
    size_t length;
    char32_t minimum;
    char32_t value;
    // Lead bytes 0xC0, 0xC1 and those above 0xF4 are excluded; they, like stray continuation
    // bytes, become a single replacement each.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2, minimum = 0x80, value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3, minimum = 0x800, value = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4, minimum = 0x10000, value = lead & 0x07;
    } else {
        out.push_back(kReplacement);
        return 1;
    }
    size_t have = 1;
    // Stops at the expected length, at the end of the input, or at the first non-continuation
    // byte, so a truncated sequence never reads past left.
    while (have < length && have < left && isContinuation(in[have])) {
        value = (value << 6) | (in[have] & 0x3F);
        ++have;
    }
    // Rejects overlong forms, values above 0x10FFFF and surrogates: E0 80 80 decodes to 0, below
    // the 0x800 minimum, and yields three replacements.
    bool wellFormed = have == length && value >= minimum && value <= 0x10FFFF &&
                      !(value >= 0xD800 && value <= 0xDFFF);
    if (!wellFormed) {
        out.append(have, kReplacement);
        return have;
    }
    // Values past 0xFFFF become a surrogate pair: U+1F600 minus 0x10000 is 0xF600, giving 0xD83D
    // and 0xDE00.
    if (value >= 0x10000) {
        value -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (value >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (value & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(value));
    }
    return length;
}

}  // namespace

// A null pointer is taken as an empty string.
String16::String16(const char* utf8) : String16(utf8, utf8 == nullptr ? 0 : std::strlen(utf8)) {}

String16::String16(const char* utf8, size_t length) {
    const auto* in = reinterpret_cast<const unsigned char*>(utf8);
    // No byte yields more than one unit, so length units are always enough.
    units_.reserve(length);
    size_t at = 0;
    while (at < length) {
        at += decodeOne(in + at, length - at, units_);
    }
}

}  // namespace corvane
