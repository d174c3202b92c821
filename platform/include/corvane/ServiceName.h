// The rule for service names, which the manager, its policy, hosts and clients all apply.
#pragma once

#include <cstddef>

#include "corvane/Export.h"
#include "corvane/String16.h"

namespace corvane {

// Names are 1 to 255 UTF-16 code units, none below 0x20 and none 0x7F.
inline constexpr size_t kMaxServiceNameLength = 255;
CORVANE_EXPORT bool isValidServiceName(const String16& name);

}  // namespace corvane
