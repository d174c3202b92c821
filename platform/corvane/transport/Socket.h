// Unix-domain socket addressing and connecting.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <string>

#include "corvane/UniqueFd.h"

namespace corvane {

// False when path does not fit sun_path (with its terminator).
[[nodiscard]] bool fillAddress(const char* path, sockaddr_un* address);

// What connecting does when the listener's backlog is full.
enum class FullBacklog {
    kWait,  // wait for room, at most as long as a request may take: -ETIMEDOUT after
    kFail,  // fail at once with -EAGAIN, for a caller that must not stop
};

// A non-blocking, close-on-exec connection to the socket at path, or a negative errno
// (-ENAMETOOLONG for a path that cannot be a socket address).
[[nodiscard]] int32_t connectToPath(const char* path, UniqueFd* out,
                                    FullBacklog fullBacklog = FullBacklog::kWait);

// Control data with room for one passed descriptor, aligned as the kernel reads it.
struct DescriptorControl {
    alignas(cmsghdr) char bytes[CMSG_SPACE(sizeof(int))];
};

// Makes fd ride on the first byte that msg sends, through control, which must outlive the send.
void attachDescriptor(msghdr* msg, DescriptorControl* control, int fd);

// Whether fd is a connected stream socket of the Unix domain, the only kind a peer may hand
// over as a connection: anything else would fail every request on it as if no one answered.
bool isConnectedStreamSocket(int fd);

// Connects as connectToPath does, then believes the manager found only when it runs as root or
// as the owner of the socket file, and the folders from "/" down to the socket pass
// openTrustedFolder for that uid: otherwise nobody could tell it from one an attacker put
// there. -EPERM with *refusal saying why when it is not believed.
[[nodiscard]] int32_t connectToManager(const char* path, UniqueFd* out, std::string* refusal,
                                       FullBacklog fullBacklog = FullBacklog::kWait);

}  // namespace corvane
