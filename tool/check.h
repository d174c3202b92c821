// The `check` command: whether a name is registered.
#pragma once

#include "Console.h"
#include "Outcome.h"
#include "corvane/ServiceManager.h"

namespace ostrel {

// Entered with *cursor on the word "check".
Outcome runCheck(corvane::ServiceManager& serviceManager, Console& console, int argc, char** argv,
                 int* cursor);

}  // namespace ostrel
