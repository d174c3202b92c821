// What /proc tells about another process: its open descriptors and resident memory.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>

namespace testing_support {

size_t openDescriptors(pid_t pid);
// The soft limit on pid's open descriptors; 0 when unreadable.
size_t descriptorLimit(pid_t pid);
// VmRSS in KiB; 0 when unreadable.
size_t residentKiB(pid_t pid);
// User and system CPU time pid has used so far, in seconds.
double cpuSeconds(pid_t pid);
// Waits until pid holds at most `count` descriptors; the count it ended with.
size_t awaitDescriptorsAtMost(pid_t pid, size_t count, std::chrono::milliseconds wait);
// Waits until pid's VmRSS is at most kib KiB; what it ended with.
size_t awaitResidentAtMost(pid_t pid, size_t kib, std::chrono::milliseconds wait);

}  // namespace testing_support
