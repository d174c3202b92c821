// Figures many tests share: who they act as, whether memory can be measured at all, and how
// the attack tests print what they bound.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

namespace testing_support {

inline constexpr uid_t kRootUid = 0;
// The uid the attacks and the other-user tests run as.
inline constexpr uid_t kNobody = 65534;

// The sanitizers hold freed memory back on purpose, so memory is not measured under them.
#ifdef OSTREL_SANITIZED
inline constexpr bool kMeasureMemory = false;
#else
inline constexpr bool kMeasureMemory = true;
#endif

// Prints a figure a test bounds, so that a run shows how far inside its bound it stayed.
inline void measured(const std::string& what, std::string value) {
    value.erase(value.find_last_not_of('\n') + 1);
    std::printf("[ measured ] %s: %s\n", what.c_str(), value.c_str());
}
inline void measured(const std::string& what, size_t value, const std::string& unit) {
    measured(what, std::to_string(value) + " " + unit);
}

}  // namespace testing_support
