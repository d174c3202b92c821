// How the benchmark gives up: a message, then nothing it started left behind.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace bench {

// Processes and the folder a failure must stop and remove, as exit skips the destructors that
// would.
void trackChild(pid_t pid);
void untrackChild(pid_t pid);
void trackFolder(const std::string& folder);

[[noreturn]] void fail(const std::string& what, int error = errno);
// Fails unless status, a platform status, is 0.
void check(int32_t status, const char* what);

}  // namespace bench
