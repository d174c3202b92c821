// Asking an object for its interface token, as list and call both do.
#pragma once

#include <cstdint>

#include "corvane/IBinder.h"
#include "corvane/String16.h"

namespace ostrel {

// Asks object (not null) for its interface token: the query's status, with *token set when it is
// 0 and left empty otherwise.
int32_t queryInterfaceToken(const corvane::sp<corvane::IBinder>& object, corvane::String16* token);

}  // namespace ostrel
