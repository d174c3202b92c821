// Connecting to a Unix-domain socket, with a bounded wait or none.
#include "transport/Socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "transport/FolderChain.h"
#include "transport/Timeouts.h"

namespace corvane {

namespace {

constexpr long long kMicrosecondsPerSecond = 1000000;
constexpr uid_t kRootUid = 0;

// Why the manager connected at fd, found at path, is not to be believed; empty when it is.
std::string doubtAbout(int fd, const char* path) {
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) < 0) {
        return std::string("cannot tell who it runs as: ") + std::strerror(errno);
    }
    struct stat socket {};
    if (::lstat(path, &socket) < 0) {
        return std::string("cannot look at the socket: ") + std::strerror(errno);
    }
    if (!S_ISSOCK(socket.st_mode)) {
        return "it is not a socket";
    }
    std::string runsAs = "it runs as uid " + std::to_string(peer.uid);
    if (peer.uid != kRootUid && peer.uid != socket.st_uid) {
        return runsAs + " but the socket belongs to uid " + std::to_string(socket.st_uid);
    }
    ChainFault fault;
    if (!openTrustedFolder(path, peer.uid, &fault)) {
        return runsAs + " and the socket folder " + fault.folder + fault.reason;
    }
    return {};
}

}  // namespace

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
    bool wait = fullBacklog == FullBacklog::kWait;
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (wait ? 0 : SOCK_NONBLOCK), 0));
    if (!fd) {
        return -errno;
    }
    if (wait) {
        // A blocking connect waits for room in a full backlog, but no longer than a request may.
        auto bound = std::chrono::duration_cast<std::chrono::microseconds>(requestTimeout());
        timeval timeout{static_cast<time_t>(bound.count() / kMicrosecondsPerSecond),
                        static_cast<suseconds_t>(bound.count() % kMicrosecondsPerSecond)};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    }
    int result;
    do {
        result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    } while (result < 0 && errno == EINTR);
    if (result < 0) {
        if (!wait) {
            return -errno;
        }
        return errno == EAGAIN || errno == EINPROGRESS ? -ETIMEDOUT : -errno;
    }
    if (wait && ::fcntl(fd.get(), F_SETFL, O_NONBLOCK) < 0) {
        return -errno;
    }
    *out = std::move(fd);
    return 0;
}

void attachDescriptor(msghdr* msg, DescriptorControl* control, int fd) {
    msg->msg_control = control->bytes;
    msg->msg_controllen = sizeof(control->bytes);
    cmsghdr* c = CMSG_FIRSTHDR(msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
}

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

int32_t connectToManager(const char* path, UniqueFd* out, std::string* refusal,
                         FullBacklog fullBacklog) {
    UniqueFd fd;
    if (int32_t status = connectToPath(path, &fd, fullBacklog); status != 0) {
        return status;
    }
    // Checked once connected, so that what is checked is what answered: a path that passes
    // can be changed by nobody but the manager's uid and root, before the connection or after.
    if (std::string doubt = doubtAbout(fd.get(), path); !doubt.empty()) {
        *refusal = std::move(doubt);
        return -EPERM;
    }
    *out = std::move(fd);
    return 0;
}

}  // namespace corvane
