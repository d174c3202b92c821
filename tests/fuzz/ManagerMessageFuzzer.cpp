// Fuzz target: arbitrary bytes as everything one peer sends to the service manager's loop.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "Daemon.h"
#include "corvane/UniqueFd.h"

namespace {

constexpr uid_t kPeerUid = 1000;
constexpr gid_t kPeerGid = 1000;
constexpr int kMaxRounds = 4096;
constexpr int kNoStopFd = -1;

// Reads what the daemon answered, closing any descriptor it passed along.
void drain(int fd) {
    char bytes[65536];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 8)];
    for (;;) {
        iovec iov{bytes, sizeof(bytes)};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        if (::recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) <= 0) {
            return;
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int passed;
                __builtin_memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                corvane::UniqueFd closer(passed);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane;
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) < 0) {
        return 0;
    }
    UniqueFd ours(ends[0]);
    Daemon daemon{UniqueFd()};
    daemon.addPeer(UniqueFd(ends[1]), Caller{kPeerUid, kPeerGid, ::getpid()});
    size_t sent = 0;
    bool shut = false;
    for (int round = 0; round < kMaxRounds && daemon.peerCount() > 0; ++round) {
        if (sent < size) {
            ssize_t put = ::send(ours.get(), data + sent, size - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            sent += put > 0 ? static_cast<size_t>(put) : 0;
        } else if (!shut) {
            ::shutdown(ours.get(), SHUT_WR);
            shut = true;
        }
        (void)daemon.runOnce(kNoStopFd, 0);
        drain(ours.get());
    }
    if (daemon.peerCount() != 0) {
        __builtin_trap();  // the peer hung up, so its connection must be gone
    }
    return 0;
}
