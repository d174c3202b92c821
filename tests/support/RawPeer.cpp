// Raw connections to the service manager.
#include "RawPeer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "wire/Wire.h"

namespace testing_support {

Bytes frame(uint32_t type, const corvane::Parcel& payload, uint32_t arg0) {
    Bytes bytes(corvane::wire::kHeaderSize + payload.dataSize());
    corvane::wire::encodeHeader(
        bytes.data(), corvane::wire::Header{type, static_cast<uint32_t>(payload.dataSize()), arg0});
    std::copy(payload.data(), payload.data() + payload.dataSize(),
              bytes.begin() + corvane::wire::kHeaderSize);
    return bytes;
}

ssize_t receiveSome(int fd, int flags, Bytes* bytes, std::deque<corvane::UniqueFd>* fds) {
    constexpr size_t kChunk = 65536;
    constexpr size_t kMaxDescriptors = 64;
    uint8_t chunk[kChunk];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)];
    iovec iov{chunk, sizeof(chunk)};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t got = ::recvmsg(fd, &msg, flags | MSG_CMSG_CLOEXEC);
    if (got < 0) {
        return got;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int passed;
            std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            fds->emplace_back(passed);
        }
    }
    bytes->insert(bytes->end(), chunk, chunk + got);
    return got;
}

bool sendWithDescriptor(int fd, const Bytes& bytes, int passed) {
    iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &passed, sizeof(int));
    return ::sendmsg(fd, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

RawPeer::RawPeer(const std::string& socketPath) {
    corvane::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
        fd_ = std::move(fd);
    }
}

RawPeer::RawPeer(const std::string& socketPath, uid_t uid, gid_t gid) {
    // The kernel records the effective ids of the connecting thread, so only this thread
    // takes them on, and only for the connect.
    constexpr long kUnchanged = -1;
    constexpr long kRoot = 0;
    if (::syscall(SYS_setresgid, kUnchanged, static_cast<long>(gid), kUnchanged) != 0) {
        return;
    }
    if (::syscall(SYS_setresuid, kUnchanged, static_cast<long>(uid), kUnchanged) == 0) {
        *this = RawPeer(socketPath);
        ::syscall(SYS_setresuid, kUnchanged, kRoot, kUnchanged);
    }
    ::syscall(SYS_setresgid, kUnchanged, kRoot, kUnchanged);
}

bool RawPeer::send(const Bytes& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t put = ::send(fd_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            // A connection handed over by the manager does not block: wait for room instead.
            pollfd room{fd_.get(), POLLOUT, 0};
            if ((errno != EAGAIN && errno != EWOULDBLOCK) ||
                ::poll(&room, 1, static_cast<int>(kReplyWait.count())) != 1) {
                return false;
            }
            continue;
        }
        sent += static_cast<size_t>(put);
    }
    return true;
}

size_t RawPeer::sendSome(const Bytes& bytes) {
    ssize_t put = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return put > 0 ? static_cast<size_t>(put) : 0;
}

void RawPeer::shutdownWrite() {
    ::shutdown(fd_.get(), SHUT_WR);
}

bool RawPeer::readUntilClosed(std::chrono::milliseconds wait, Bytes* received) {
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        pollfd pfd{fd_.get(), POLLIN, 0};
        if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) <= 0) {
            return false;
        }
        Bytes bytes;
        std::deque<corvane::UniqueFd> passed;  // closed as they arrive
        ssize_t got = receiveSome(fd_.get(), 0, &bytes, &passed);
        if (got <= 0) {
            return got == 0 || errno == ECONNRESET;
        }
        if (received != nullptr) {
            received->insert(received->end(), bytes.begin(), bytes.end());
        }
    }
}

std::optional<RawMessage> RawPeer::receive(std::chrono::milliseconds wait) {
    using corvane::wire::kHeaderSize;
    auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (input_.size() >= kHeaderSize) {
            corvane::wire::Header header = corvane::wire::decodeHeader(input_.data());
            if (input_.size() - kHeaderSize >= header.length) {
                RawMessage message{header, Bytes(input_.begin() + kHeaderSize,
                                                 input_.begin() + kHeaderSize + header.length)};
                input_.erase(input_.begin(), input_.begin() + kHeaderSize + header.length);
                return message;
            }
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        pollfd pfd{fd_.get(), POLLIN, 0};
        if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) <= 0) {
            return std::nullopt;
        }
        ssize_t got = receiveSome(fd_.get(), MSG_DONTWAIT, &input_, &fds_);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            return std::nullopt;
        }
    }
}

corvane::UniqueFd RawPeer::takeFd() {
    if (fds_.empty()) {
        return corvane::UniqueFd();
    }
    corvane::UniqueFd fd = std::move(fds_.front());
    fds_.pop_front();
    return fd;
}

Bytes lookupRequest(const char* name, uint32_t flags) {
    return frame(corvane::wire::kLookup, corvane::wire::encodeLookup(corvane::String16(name)),
                 flags);
}

int32_t registerName(RawPeer& peer, const char* name, int32_t objectId) {
    using namespace corvane;
    if (!peer.send(frame(wire::kRegister, wire::encodeRegister(objectId, String16(name))))) {
        return -EPIPE;
    }
    std::optional<RawMessage> reply = peer.receive(kReplyWait);
    if (!reply || reply->header.type != wire::kRegisterReply) {
        return -EBADMSG;
    }
    return wire::decodeStatus(reply->payload).value_or(-EBADMSG);
}

std::optional<corvane::wire::LookupAnswer> readLookupAnswer(RawPeer& peer) {
    std::optional<RawMessage> reply = peer.receive(kReplyWait);
    if (!reply || reply->header.type != corvane::wire::kLookupReply) {
        return std::nullopt;
    }
    return corvane::wire::decodeLookupAnswer(reply->payload);
}

}  // namespace testing_support
