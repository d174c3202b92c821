/*
 * Reads each timeout bound from its environment variable on every call through setting(), which
 * turns the text into milliseconds only when it is all decimal digits and from 1 to
 * kMaxTimeoutSetting, and gives the bound's default otherwise.
 */
#include "transport/Timeouts.h"

#include <cstdlib>
#include <cstring>

namespace corvane {

namespace {

constexpr int kDecimal = 10;

std::chrono::milliseconds setting(const char* variable, std::chrono::milliseconds fallback) {
    const char* text = std::getenv(variable);
    // Digits only: strtol alone would also take a sign, white space and trailing garbage.
    if (text == nullptr || *text == '\0' || std::strspn(text, "0123456789") != std::strlen(text)) {
        return fallback;
    }
    char* end = nullptr;
    long long value = std::strtoll(text, &end, kDecimal);
    // Zero falls back here, and so does a string too long for strtoll, which then gives LLONG_MAX.
    if (value < 1 || value > kMaxTimeoutSetting.count()) {
        return fallback;
    }
    return std::chrono::milliseconds(value);
}

}  // namespace

std::chrono::milliseconds requestTimeout() {
    return setting(kRequestTimeoutVariable, kDefaultRequestTimeout);
}

std::chrono::milliseconds hostWait() {
    return setting(kHostWaitVariable, kDefaultHostWait);
}

std::chrono::milliseconds listingTimeout() {
    return setting(kListingTimeoutVariable, kDefaultListingTimeout);
}

}  // namespace corvane
