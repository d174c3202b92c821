// Signals as a descriptor, the way ServiceHost::serve and the manager's loop wait for them.
#pragma once

#include <initializer_list>

#include "corvane/Export.h"
#include "corvane/UniqueFd.h"

namespace corvane {

// A non-blocking descriptor that becomes readable when one of signals arrives. The signals are
// blocked for the whole process, so that one that comes early waits to be read instead of ending
// it; call this before starting any thread, which inherits the mask. Invalid, with errno set,
// when the descriptor cannot be made.
CORVANE_EXPORT UniqueFd watchSignals(std::initializer_list<int> signals);

// Reads every signal that waits on fd, so that it is not readable again until another comes.
CORVANE_EXPORT void drainSignals(int fd);

}  // namespace corvane
