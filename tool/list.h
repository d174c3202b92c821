// The `list` command and how it prints names and tokens.
#pragma once

#include "Console.h"
#include "Outcome.h"
#include "corvane/ServiceManager.h"
#include "corvane/String16.h"
#include "corvane/String8.h"

namespace ostrel {

// One byte per code unit: printable ASCII (0x20 to 0x7E) as it is, 0 dropped, every other unit
// '?', so no name or token can forge a listing line or reach the terminal as a control.
corvane::String8 narrowToAscii(const corvane::String16& text);

// Prints every registered name with its token; fails only when the service manager does.
Outcome runList(corvane::ServiceManager& serviceManager, Console& console);

}  // namespace ostrel
