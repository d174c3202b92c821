// LargeBlocks: the process's reserve of large byte blocks released by byte buffers.
#pragma once

#include <cstddef>

#include "corvane/ByteBuffer.h"

namespace corvane {

// Below this, blocks come from and go back to the general heap.
inline constexpr size_t kMinReservedBlock = 1u << 20;
// What the reserve may hold at once: room for two of the largest parcels and their slack.
inline constexpr size_t kMaxReservedBytes = 24u << 20;

// Sizes buffer to length when the reserve holds a block that fits, without taking fresh memory;
// false, with buffer untouched, when it holds none.
bool resizeFromReserve(ByteBuffer& buffer, size_t length);

// The bytes the reserve holds now.
size_t reservedBytes();
// Gives every block the reserve holds back to the system.
void releaseReservedBytes();

}  // namespace corvane
