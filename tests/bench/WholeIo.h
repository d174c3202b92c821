// Blocking reads and writes of whole buffers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace bench {

// False when the stream ends or fails first. For forked helpers, which must never take the
// benchmark's failure path: it would stop the benchmark's other children.
bool writeWhole(int fd, const uint8_t* bytes, size_t length);
bool readWhole(int fd, uint8_t* bytes, size_t length);

// The same in the benchmark itself, which gives up when one falls short.
void writeAll(int fd, const uint8_t* bytes, size_t length);
void readAll(int fd, uint8_t* bytes, size_t length);

}  // namespace bench
