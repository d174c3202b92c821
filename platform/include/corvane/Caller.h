// Caller: who made the connection a transaction arrived on, as the service manager saw it.
#pragma once

#include <sys/types.h>

namespace corvane {

// Taken by the service manager from the kernel (SO_PEERCRED) on the connection that asked for
// the lookup, so a caller cannot forge it.
struct Caller {
    uid_t uid = 0;
    gid_t gid = 0;
    pid_t pid = 0;
};

}  // namespace corvane
