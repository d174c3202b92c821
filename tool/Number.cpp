// Checked conversion of decimal words to 32-bit values.
#include "Number.h"

#include <charconv>
#include <cstring>

namespace ostrel {

namespace {

constexpr const char* kWhiteSpace = " \t\n\v\f\r";
constexpr uint64_t kMaxPositive = UINT32_MAX;
// The largest negative magnitude is one more than INT32_MAX, so -2147483648 is accepted while
// -2147483649 is not.
constexpr uint64_t kMaxNegative = uint64_t{INT32_MAX} + 1;

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

std::optional<uint32_t> parseNumber(const char* text) {
    const char* at = text + std::strspn(text, kWhiteSpace);
    bool negative = *at == '-';
    if (*at == '+' || *at == '-') {
        ++at;
    }
    // from_chars would take a second sign; the grammar allows one.
    if (!isDigit(*at)) {
        return std::nullopt;
    }
    const char* end = at + std::strlen(at);
    uint64_t magnitude = 0;
    // The magnitude is parsed into 64 bits, so a value just above the 32-bit range is compared
    // rather than wrapped; overflowing 64 bits sets error instead.
    auto [stop, error] = std::from_chars(at, end, magnitude);
    if (error != std::errc() || stop != end ||
        magnitude > (negative ? kMaxNegative : kMaxPositive)) {
        return std::nullopt;
    }
    auto value = static_cast<uint32_t>(magnitude);
    // Negating in unsigned arithmetic gives the two's-complement pattern: -1 becomes 0u - 1, that
    // is 4294967295.
    return negative ? 0u - value : value;
}

std::string invalidInteger(const char* text, const char* keyword) {
    return std::string("invalid integer '") + text + "' for '" + keyword + "'";
}

}  // namespace ostrel
