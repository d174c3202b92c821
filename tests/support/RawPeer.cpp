// Raw connections to the service manager and to services.
#include "RawPeer.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Shared.h"
#include "transport/Socket.h"
#include "wire/Wire.h"

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;

// What is left of the time until deadline, as poll takes it: zero once it has passed.
int msUntil(Clock::time_point deadline) {
    // The time left is rounded up, so a deadline less than a millisecond away still gives poll 1
    // ms.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<decltype(left)>(left, 0));
}

// One recvmsg on fd with flags: the bytes read are appended to *bytes and the descriptors
// passed with them to *fds. recvmsg's result.
ssize_t receiveSome(int fd, int flags, Bytes* bytes, std::deque<corvane::UniqueFd>* fds) {
    constexpr size_t kChunk = 65536;
    // The control buffer has room for up to 64 descriptors in one recvmsg.
    constexpr size_t kMaxDescriptors = 64;
    uint8_t chunk[kChunk];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)];
    iovec iov{chunk, sizeof(chunk)};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    // MSG_CMSG_CLOEXEC keeps received descriptors from passing into programs the test starts
    // later.
    ssize_t got = ::recvmsg(fd, &msg, flags | MSG_CMSG_CLOEXEC);
    if (got < 0) {
        return got;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        // Each control message holds ints after its header. A cmsg_len of CMSG_LEN(2 *
        // sizeof(int)), for example, holds two descriptors.
        size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; ++i) {
            int passed;
            std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
            // Each descriptor is wrapped in a UniqueFd at once, so one the caller never takes is
            // closed along with the deque.
            fds->emplace_back(passed);
        }
    }
    // The data bytes are appended after the descriptors are collected. A read of zero bytes
    // appends nothing.
    bytes->insert(bytes->end(), chunk, chunk + got);
    return got;
}

}  // namespace

Bytes frame(uint32_t type, const corvane::Parcel& payload, const corvane::wire::Args& args) {
    // A frame is the header followed by the payload. The header's length is the payload size, so
    // 12 payload bytes make a frame of kHeaderSize + 12.
    Bytes bytes(corvane::wire::kHeaderSize + payload.dataSize());
    corvane::wire::encodeHeader(
        bytes.data(), corvane::wire::Header{type, static_cast<uint32_t>(payload.dataSize()),
                                            args.arg0, args.arg1, args.arg2, args.arg3});
    std::copy(payload.data(), payload.data() + payload.dataSize(),
              bytes.begin() + corvane::wire::kHeaderSize);
    return bytes;
}

Bytes repeated(const Bytes& bytes, size_t times) {
    Bytes all;
    // Zero times gives empty bytes.
    all.reserve(bytes.size() * times);
    for (size_t i = 0; i < times; ++i) {
        all.insert(all.end(), bytes.begin(), bytes.end());
    }
    return all;
}

RawPeer::RawPeer(const std::string& socketPath) {
    corvane::UniqueFd fd;
    // A failed connect leaves fd_ empty, and receive treats that as a closed peer.
    if (corvane::connectToPath(socketPath.c_str(), &fd) == 0) {
        fd_ = std::move(fd);
    }
}

RawPeer::RawPeer(const std::string& socketPath, uid_t uid, gid_t gid) {
    // The kernel records the effective ids of the connecting thread, so only this thread
    // takes them on, and only for the connect.
    constexpr long kUnchanged = -1;
    constexpr long kRoot = kRootUid;
    // The gid is changed first, while the thread still has root's right to change it. For the same
    // reason the uid is restored before the gid.
    if (::syscall(SYS_setresgid, kUnchanged, static_cast<long>(gid), kUnchanged) != 0) {
        return;
    }
    // Only the effective ids change. The real and saved ids stay root, which lets the thread
    // switch back afterwards.
    if (::syscall(SYS_setresuid, kUnchanged, static_cast<long>(uid), kUnchanged) == 0) {
        *this = RawPeer(socketPath);
        ::syscall(SYS_setresuid, kUnchanged, kRoot, kUnchanged);
    }
    ::syscall(SYS_setresgid, kUnchanged, kRoot, kUnchanged);
}

bool RawPeer::send(const Bytes& bytes, std::chrono::milliseconds wait) {
    for (size_t sent = 0; sent < bytes.size();) {
        // Never blocking, so that wait bounds a connection made to block as well.
        ssize_t put = ::send(fd_.get(), bytes.data() + sent, bytes.size() - sent,
                             MSG_NOSIGNAL | MSG_DONTWAIT);
        if (put >= 0) {
            sent += static_cast<size_t>(put);
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        pollfd room{fd_.get(), POLLOUT, 0};
        // On EAGAIN the send waits for room, and each poll may take the full wait. Any other
        // error, or no room in time, fails with part of bytes possibly already sent.
        if ((errno != EAGAIN && errno != EWOULDBLOCK) ||
            ::poll(&room, 1, static_cast<int>(wait.count())) != 1) {
            return false;
        }
    }
    return true;
}

bool RawPeer::sendWithDescriptor(const Bytes& bytes, int passed) {
    iovec iov{const_cast<uint8_t*>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    corvane::DescriptorControl control;
    corvane::attachDescriptor(&msg, &control, passed);
    // The send succeeds only when the whole buffer goes out in the one sendmsg that carries the
    // descriptor.
    return ::sendmsg(fd_.get(), &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

size_t RawPeer::sendSome(const Bytes& bytes) {
    ssize_t put = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    // The result is how much the socket took without blocking. An error counts as 0.
    return put > 0 ? static_cast<size_t>(put) : 0;
}

void RawPeer::shutdownWrite() {
    ::shutdown(fd_.get(), SHUT_WR);
}

bool RawPeer::readUntilClosed(std::chrono::milliseconds wait, Bytes* received) {
    auto deadline = Clock::now() + wait;
    for (;;) {
        int left = msUntil(deadline);
        pollfd pfd{fd_.get(), POLLIN, 0};
        // Returns false when the deadline passes with the peer still open.
        if (left == 0 || ::poll(&pfd, 1, left) <= 0) {
            return false;
        }
        Bytes bytes;
        std::deque<corvane::UniqueFd> passed;  // closed as they arrive
        ssize_t got = receiveSome(fd_.get(), 0, &bytes, &passed);
        if (got <= 0) {
            // A read of zero bytes and a reset both count as the peer having closed.
            return got == 0 || errno == ECONNRESET;
        }
        if (received != nullptr) {
            received->insert(received->end(), bytes.begin(), bytes.end());
        }
    }
}

std::optional<RawMessage> RawPeer::receive(std::chrono::milliseconds wait) {
    using corvane::wire::kHeaderSize;
    auto deadline = Clock::now() + wait;
    // When the peer has closed or sent a header that is too long, fd_ is empty and every later
    // receive returns nullopt at once. Bytes still buffered in input_ are not returned then.
    while (fd_) {
        if (input_.size() >= kHeaderSize) {
            corvane::wire::Header header = corvane::wire::decodeHeader(input_.data());
            // A header that claims more than kMaxParcelPayload drops the connection instead of
            // waiting for a payload of that size.
            if (header.length > corvane::wire::kMaxParcelPayload) {
                fd_.reset();
                break;
            }
            // A message is taken out of input_ only when it is whole. Any bytes after it stay for
            // the next call.
            if (input_.size() - kHeaderSize >= header.length) {
                RawMessage message{header, Bytes(input_.begin() + kHeaderSize,
                                                 input_.begin() + kHeaderSize + header.length)};
                input_.erase(input_.begin(), input_.begin() + kHeaderSize + header.length);
                return message;
            }
        }
        // Past the deadline poll still says whether something has arrived.
        pollfd pfd{fd_.get(), POLLIN, 0};
        if (::poll(&pfd, 1, msUntil(deadline)) <= 0) {
            break;
        }
        ssize_t got = receiveSome(fd_.get(), MSG_DONTWAIT, &input_, &fds_);
        // EAGAIN and EINTR leave the connection open for another try. Zero means the peer closed,
        // and other errors drop it too.
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
            fd_.reset();
        }
    }
    return std::nullopt;
}

corvane::UniqueFd RawPeer::takeFd() {
    // Descriptors come out in the order they arrived. When none is held, the result is an empty
    // UniqueFd.
    if (fds_.empty()) {
        return corvane::UniqueFd();
    }
    corvane::UniqueFd fd = std::move(fds_.front());
    fds_.pop_front();
    return fd;
}

Bytes lookupRequest(const char* name, uint32_t flags) {
    return frame(corvane::wire::kLookup, corvane::wire::encodeLookup(corvane::String16(name)),
                 corvane::wire::pack(corvane::wire::LookupArgs{flags}));
}

int32_t registerName(RawPeer& peer, const char* name, int32_t objectId,
                     std::chrono::milliseconds wait) {
    using namespace corvane;
    if (!peer.send(frame(wire::kRegister, wire::encodeRegister(objectId, String16(name))), wait)) {
        // Negative errno values tell which step failed: -EPIPE for the send, -EBADMSG for a
        // missing or wrong reply.
        return -EPIPE;
    }
    std::optional<RawMessage> reply = peer.receive(wait);
    if (!reply || reply->header.type != wire::kRegisterReply) {
        return -EBADMSG;
    }
    // Otherwise the result is the status the manager sent, or -EBADMSG when the payload does not
    // decode.
    return wire::decodeStatus(reply->payload).value_or(-EBADMSG);
}

std::optional<corvane::wire::LookupAnswer> readLookupAnswer(RawPeer& peer,
                                                            std::chrono::milliseconds wait) {
    std::optional<RawMessage> reply = peer.receive(wait);
    if (!reply || reply->header.type != corvane::wire::kLookupReply) {
        return std::nullopt;
    }
    return corvane::wire::decodeLookupAnswer(reply->payload);
}

RawPeer connectToHost(const std::string& socketPath, const char* name, int32_t* objectId) {
    // The lookup goes over a fresh connection. The descriptor passed with the answer is the
    // connection to the service's host.
    RawPeer manager(socketPath);
    if (!manager.send(lookupRequest(name))) {
        // An empty peer stands for failure, and *objectId is left unchanged.
        return RawPeer(corvane::UniqueFd());
    }
    std::optional<corvane::wire::LookupAnswer> answer = readLookupAnswer(manager);
    if (!answer || answer->status != 0) {
        return RawPeer(corvane::UniqueFd());
    }
    *objectId = answer->objectId;
    // If no descriptor came with the answer, the peer returned is empty.
    return RawPeer(manager.takeFd());
}

corvane::wire::ReplyArgs replyArgs(const RawMessage& reply) {
    const corvane::wire::Header& header = reply.header;
    // The four header arguments are repacked and decoded as the arguments of a reply.
    return corvane::wire::replyArgs({header.arg0, header.arg1, header.arg2, header.arg3});
}

}  // namespace testing_support
