// Connecting to a Unix-domain socket, with a bounded wait or none.
#include "Socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "Timeouts.h"

namespace corvane {

namespace {

constexpr long long kMicrosecondsPerSecond = 1000000;

}  // namespace

// Zeroing the whole address first keeps the copied path terminated, which is why the path must be
// shorter than sun_path; an empty path is refused too.
bool fillAddress(const char* path, sockaddr_un* address) {
    std::memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    size_t length = std::strlen(path);
    if (length == 0 || length >= sizeof(address->sun_path)) {
        return false;
    }
    std::memcpy(address->sun_path, path, length);
    return true;
}

int32_t connectToPath(const char* path, UniqueFd* out, FullBacklog fullBacklog) {
    sockaddr_un address;
    if (!fillAddress(path, &address)) {
        return -ENAMETOOLONG;
    }
    // kWait leaves the socket blocking while it connects, so connect waits for backlog room;
    // otherwise it is non-blocking from the start and a full backlog fails at once.
    bool wait = fullBacklog == FullBacklog::kWait;
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0));
    if (!fd) {
        return -errno;
    }
    if (wait) {
        // A blocking connect waits for room in a full backlog, but no longer than a request may.
        auto bound = std::chrono::duration_cast<std::chrono::microseconds>(requestTimeout());
        // Splits the request timeout into whole seconds and leftover microseconds, e.g. 2500000 µs
        // becomes {2, 500000}.
        timeval timeout{static_cast<time_t>(bound.count() / kMicrosecondsPerSecond),
                        static_cast<suseconds_t>(bound.count() % kMicrosecondsPerSecond)};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    }
    int result;
    // A connect interrupted by a signal is retried.
    do {
        result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        if (!wait) {
            return -errno;
        }
        // With SO_SNDTIMEO set, a blocking connect that runs out of time fails with EAGAIN or
        // EINPROGRESS, and both are reported as -ETIMEDOUT.
        return errno == EAGAIN || errno == EINPROGRESS ? -ETIMEDOUT : -errno;
    }
    // Once connected, the waiting socket is made non-blocking too, so the descriptor handed out is
    // non-blocking either way.
    if (wait && ::fcntl(fd.get(), F_SETFL, O_NONBLOCK) < 0) {
        return -errno;
    }
    *out = std::move(fd);
    return 0;
}

// Accepts fd only if it is a Unix-domain stream socket with a peer; any query that fails rejects
// it.
bool isConnectedStreamSocket(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) {
        return false;
    }
    int domain = 0;
    int type = 0;
    socklen_t length = sizeof(domain);
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) != 0 || domain != AF_UNIX) {
        return false;
    }
    length = sizeof(type);
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) {
        return false;
    }
    // A listening or never connected socket has no peer.
    sockaddr_un peer{};
    length = sizeof(peer);
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0;
}

}  // namespace corvane
