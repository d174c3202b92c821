// Statuses from the platform as the tool reports them.
#pragma once

#include <cstdint>
#include <string>

#include "Console.h"
#include "Outcome.h"

namespace ostrel {

// Whether status is a negative errno (-4095 to -1) rather than a service's own number.
bool isErrno(int32_t status);

// The strerror text of a negative errno; the plain decimal number of any other status.
std::string statusText(int32_t status);

// Whether a getService status means the request to the manager failed, as opposed to 0, a name
// that is not registered (-ENOENT) or one whose process cannot be reached now (-EAGAIN).
bool isManagerFailure(int32_t lookupStatus);

// Writes the diagnostic for a failed request to the service manager.
Outcome managerFailed(Console& console, int32_t status);

}  // namespace ostrel
