// The `call` command: one transaction with typed arguments, and its reply.
#pragma once

#include <string>

#include "Console.h"
#include "Outcome.h"
#include "corvane/Parcel.h"
#include "corvane/ServiceManager.h"

namespace ostrel {

// Writes the typed arguments from argv[*cursor] on into data, advancing *cursor. Returns an
// empty string, or the diagnostic (without its prefix) for the first malformed argument, after
// which nothing more is read.
std::string writeCallArguments(int argc, char** argv, int* cursor, corvane::Parcel* data);

// Entered with *cursor on the word "call".
Outcome runCall(corvane::ServiceManager& serviceManager, Console& console, int argc, char** argv,
                int* cursor);

}  // namespace ostrel
