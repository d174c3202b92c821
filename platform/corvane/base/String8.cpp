// 8-bit strings and UTF-16 to UTF-8 encoding.
#include "corvane/String8.h"

#include <cstring>

#include "corvane/String16.h"

namespace corvane {

namespace {

// Encodes one code point in the shortest UTF-8 form: one byte below 0x80, two below 0x800, three
// below 0x10000, four otherwise.
void appendUtf8(std::string& out, char32_t value) {
    if (value < 0x80) {
        out.push_back(static_cast<char>(value));
    } else if (value < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (value >> 6)));
        out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    } else if (value < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (value >> 12)));
        out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (value >> 18)));
        out.push_back(static_cast<char>(0x80 | ((value >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((value >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (value & 0x3F)));
    }
}

bool isHighSurrogate(char16_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool isLowSurrogate(char16_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

}  // namespace

String8::String8(const String16& text) {
    // One byte per unit is only a lower bound: units from 0x80 up take two or three bytes.
    bytes_.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char16_t unit = text[i];
        // A high surrogate followed by a low one is combined, e.g. D83D DE00 gives 0x10000 +
        // 0xF400 + 0x200 = U+1F600, and both units are consumed.
        if (isHighSurrogate(unit) && i + 1 < text.size() && isLowSurrogate(text[i + 1])) {
            char32_t value = 0x10000 + ((unit - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            appendUtf8(bytes_, value);
            ++i;
        } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
            appendUtf8(bytes_, 0xFFFD);
        } else {
            appendUtf8(bytes_, unit);
        }
    }
}

// A null pointer appends nothing.
String8& String8::append(const char* text) {
    if (text != nullptr) {
        bytes_.append(text);
    }
    return *this;
}

// Appends exactly length bytes, embedded zeros included.
String8& String8::append(const char* bytes, size_t length) {
    bytes_.append(bytes, length);
    return *this;
}

}  // namespace corvane
