/*
 * Accepts a service name only if it is non-empty, at most kMaxServiceNameLength units long, and
 * free of control units below 0x20 and of 0x7F.
 */
#include "corvane/ServiceName.h"

#include <algorithm>

namespace corvane {

namespace {

constexpr char16_t kFirstPrintable = 0x20;
constexpr char16_t kDelete = 0x7F;

}  // namespace

bool isValidServiceName(const String16& name) {
    if (name.empty() || name.size() > kMaxServiceNameLength) {
        return false;
    }
    return std::none_of(name.units().begin(), name.units().end(),
                        [](char16_t unit) { return unit < kFirstPrintable || unit == kDelete; });
}

}  // namespace corvane
