// Figures many tests and the attacker share: who they act as, how much slower and less
// measurable the sanitizers make them, and how the attack tests print what they bound.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <string>

namespace testing_support {

inline constexpr uid_t kRootUid = 0;
// The uid the attacks and the other-user tests run as.
inline constexpr uid_t kNobody = 65534;

// The sanitizers make every process slower, ThreadSanitizer several times over.
#if defined(OSTREL_THREAD_SANITIZED)
inline constexpr int kSlowdown = 5;
#elif defined(OSTREL_SANITIZED)
inline constexpr int kSlowdown = 2;
#else
inline constexpr int kSlowdown = 1;
#endif
inline constexpr bool kSanitized = kSlowdown > 1;
// The sanitizers hold freed memory back on purpose, so memory is not measured under them.
inline constexpr bool kMeasureMemory = !kSanitized;
// How long root's commands may take while an attack runs: what "at normal speed" allows, and
// three times that under the sanitizers.
inline constexpr std::chrono::milliseconds kPrompt{kSanitized ? 6000 : 2000};

// The attacker's slow holders are slow.1000, slow.1001, ...: numbers of one width, so that the
// names sort in the order they were registered.
inline constexpr size_t kSlowNameBase = 1000;

// Prints a figure a test bounds, so that a run shows how far inside its bound it stayed.
inline void measured(const std::string& what, std::string value) {
    value.erase(value.find_last_not_of('\n') + 1);
    std::printf("[ measured ] %s: %s\n", what.c_str(), value.c_str());
}
inline void measured(const std::string& what, size_t value, const std::string& unit) {
    measured(what, std::to_string(value) + " " + unit);
}

}  // namespace testing_support
