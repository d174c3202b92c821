// Figures many tests share: who they act as, and whether memory can be measured at all.
#pragma once

#include <sys/types.h>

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

}  // namespace testing_support
