// The command line as a whole: options, the command it names and the exit status it earns.
#pragma once

#include "Console.h"
#include "corvane/ServiceManager.h"

namespace ostrel {

inline constexpr int kExitSuccess = 0;
inline constexpr int kExitUsageError = 10;
inline constexpr int kExitServiceManagerFailure = 20;

// Runs argv against serviceManager and returns the exit status. Reads options with getopt,
// which it restarts, so that one process may run it more than once.
int runOstrel(int argc, char** argv, corvane::ServiceManager& serviceManager, Console& console);

}  // namespace ostrel
