// Unix-domain socket addressing and connecting.
#pragma once

#include <sys/un.h>

#include <cstdint>

#include "UniqueFd.h"

namespace corvane {

// False when path does not fit sun_path (with its terminator).
[[nodiscard]] bool fillAddress(const char* path, sockaddr_un* address);

// A non-blocking, close-on-exec connection to the socket at path, or a negative errno
// (-ENAMETOOLONG for a path that cannot be a socket address).
[[nodiscard]] int32_t connectToPath(const char* path, UniqueFd* out);

}  // namespace corvane
