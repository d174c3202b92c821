// The `list` command and the routines that ask for interface tokens and print them.
#pragma once

#include <cstdint>

#include "Outcome.h"
#include "corvane/IBinder.h"
#include "corvane/ServiceManager.h"
#include "corvane/String16.h"
#include "corvane/String8.h"

namespace ostrel {

using corvane::kInterfaceQueryCode;

// Asks object (not null) for its interface token: the query's status, with *token set when it is
// 0 and left empty otherwise.
int32_t queryInterfaceToken(const corvane::sp<corvane::IBinder>& object, corvane::String16* token);

// One byte per code unit: printable ASCII (0x20 to 0x7E) as it is, 0 dropped, every other unit
// '?', so no name or token can forge a listing line or reach the terminal as a control.
corvane::String8 narrowToAscii(const corvane::String16& text);

// Prints every registered name with its token; fails only when the service manager does.
Outcome runList(corvane::ServiceManager& serviceManager);

}  // namespace ostrel
