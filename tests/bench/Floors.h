// What the machine allows for the platform's kinds of traffic, over socket pairs set up the
// way the platform sets up its transaction connections.
#pragma once

#include <cstddef>

#include "Timing.h"
#include "corvane/UniqueFd.h"

namespace bench {

// The send buffer the service manager asks for on both ends of every transaction connection.
inline constexpr int kPlatformSendBuffer = 1 << 20;

// A socket pair with the platform's send buffers on both ends.
void platformSocketPair(corvane::UniqueFd* one, corvane::UniqueFd* other);
// The send buffer, in bytes, that the kernel grants for kPlatformSendBuffer.
int grantedSendBuffer();

// Request bytes to another process, which answers with reply bytes; the process lives as long
// as the sample.
Sample exchangeFloor(size_t request, size_t reply);
// A socket pair made, with the platform's buffers, and one end passed to another process that
// takes it and closes it.
Sample passingFloor();

}  // namespace bench
