// Framing, descriptor passing and bounded buffering over a non-blocking Unix-domain socket.
#include "Connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "Wire.h"

namespace corvane {

namespace {

// Each recvmsg gets at least 64 KiB of room, one receive() call reads at most 1 MiB in total, and
// the control buffer holds 8 descriptors per recvmsg; more sets MSG_CTRUNC, which receive()
// reports as -EBADMSG.
constexpr size_t kReadChunk = 64u << 10;
constexpr size_t kReadBudget = 1u << 20;
constexpr size_t kMaxFdsPerRead = 8;

}  // namespace

Connection::Connection(UniqueFd fd, Limits limits) : fd_(std::move(fd)), limits_(limits) {}

int32_t Connection::receive() {
    size_t budget = kReadBudget;
    while (budget > 0) {
        // An emptied buffer restarts at offset 0, so the move below is needed only when a partial
        // message is left over.
        if (inputBegin_ == inputEnd_) {
            inputBegin_ = inputEnd_ = 0;
        }
        // wanted_ makes room for a whole announced message in one step: with a 200000-byte message
        // of which 50000 bytes are in, wanted_ is 150000, which beats the 64 KiB chunk.
        size_t want = std::max(kReadChunk, wanted_);
        // Consumed bytes at the front are reclaimed before the vector grows; it never shrinks.
        if (input_.size() - inputEnd_ < want && inputBegin_ > 0) {
            std::memmove(input_.data(), input_.data() + inputBegin_, inputEnd_ - inputBegin_);
            inputEnd_ -= inputBegin_;
            inputBegin_ = 0;
        }
        if (input_.size() - inputEnd_ < want) {
            input_.resize(inputEnd_ + want);
        }
        // Capping room at the remaining budget keeps one call from reading past kReadBudget bytes.
        size_t room = std::min(input_.size() - inputEnd_, budget);

        iovec iov{input_.data() + inputEnd_, room};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerRead)];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof(control);
        ssize_t got = ::recvmsg(fd_.get(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return 0;
            }
            return -errno;
        }
        // Descriptors are wrapped in UniqueFd before any check, so those refused below are still
        // owned rather than left open.
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                for (size_t i = 0; i < count; ++i) {
                    int passed;
                    std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                    receivedFds_.emplace_back(passed);
                }
            }
        }
        // With a limit of 0, as on client and remote-object connections, any passed descriptor
        // makes this -EBADMSG.
        if ((msg.msg_flags & MSG_CTRUNC) != 0 || receivedFds_.size() > limits_.maxPendingFds) {
            return -EBADMSG;
        }
        // Zero bytes means the peer closed; what is already buffered stays for takeMessage.
        if (got == 0) {
            return -ECONNRESET;
        }
        inputEnd_ += static_cast<size_t>(got);
        budget -= static_cast<size_t>(got);
        // A short read drained the socket; asking again would only return EAGAIN.
        if (static_cast<size_t>(got) < room) {
            break;
        }
        // The rest waits in the socket until the descriptors already here are claimed.
        if (limits_.maxPendingFds > 0 && receivedFds_.size() == limits_.maxPendingFds) {
            break;
        }
    }
    return 0;
}

// The length is checked as soon as the header is in, so an oversized message is refused before any
// of its payload is buffered.
int32_t Connection::takeMessage(Message* out) {
    size_t available = inputEnd_ - inputBegin_;
    if (available < wire::kHeaderSize) {
        return 0;
    }
    wire::Header header = wire::decodeHeader(input_.data() + inputBegin_);
    if (header.length > limits_.maxPayload) {
        return -EBADMSG;
    }
    size_t total = wire::kHeaderSize + header.length;
    if (available < total) {
        // This tells receive() how much room the rest of the message needs.
        wanted_ = total - available;
        return 0;
    }
    wanted_ = 0;
    const uint8_t* payload = input_.data() + inputBegin_ + wire::kHeaderSize;
    out->type = header.type;
    // The payload is copied out, so later compaction of input_ cannot change it.
    out->payload.assign(payload, payload + header.length);
    inputBegin_ += total;
    return 1;
}

UniqueFd Connection::takeFd() {
    if (receivedFds_.empty()) {
        return UniqueFd();
    }
    UniqueFd fd = std::move(receivedFds_.front());
    receivedFds_.pop_front();
    return fd;
}

void Connection::queue(uint32_t type, std::span<const uint8_t> prefix,
                       std::span<const uint8_t> body, UniqueFd fd) {
    Outgoing item;
    item.bytes.resize(wire::kHeaderSize + prefix.size() + body.size());
    // The header's length counts prefix and body together; all three go into one buffer so each
    // message is a single stream of bytes.
    wire::encodeHeader(item.bytes.data(), type, static_cast<uint32_t>(prefix.size() + body.size()));
    std::copy(prefix.begin(), prefix.end(), item.bytes.begin() + wire::kHeaderSize);
    std::copy(body.begin(), body.end(),
              item.bytes.begin() + static_cast<ptrdiff_t>(wire::kHeaderSize + prefix.size()));
    item.fd = std::move(fd);
    // The byte count includes the header and drops as send() writes, so it measures what the peer
    // has yet to take.
    pendingOutputBytes_ += item.bytes.size();
    outgoing_.push_back(std::move(item));
}

// A partial write leaves the front item with its sent offset, and the next call resumes from
// there.
int32_t Connection::send() {
    while (!outgoing_.empty()) {
        Outgoing& item = outgoing_.front();
        iovec iov{item.bytes.data() + item.sent, item.bytes.size() - item.sent};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
        if (item.fd) {
            msg.msg_control = control;
            msg.msg_controllen = sizeof(control);
            cmsghdr* c = CMSG_FIRSTHDR(&msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            int passed = item.fd.get();
            std::memcpy(CMSG_DATA(c), &passed, sizeof(int));
        }
        // MSG_NOSIGNAL makes a closed peer an EPIPE error rather than a SIGPIPE.
        ssize_t put = ::sendmsg(fd_.get(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return 0;
            }
            return -errno;
        }
        // The receiver holds its own copy of the descriptor once any byte went out.
        item.fd.reset();
        item.sent += static_cast<size_t>(put);
        pendingOutputBytes_ -= static_cast<size_t>(put);
        if (item.sent == item.bytes.size()) {
            outgoing_.pop_front();
        }
    }
    return 0;
}

Deadline requestDeadline() {
    return std::chrono::steady_clock::now() + wire::kRequestTimeout;
}

// A message already buffered is returned before any poll, and peerClosed is checked only after, so
// messages read before the peer closed are still delivered.
int32_t awaitMessage(Connection& connection, Deadline deadline, Message* reply) {
    bool peerClosed = false;
    for (;;) {
        int32_t taken = connection.takeMessage(reply);
        if (taken != 0) {
            return taken < 0 ? taken : 0;
        }
        if (peerClosed) {
            return -ECONNRESET;
        }
        // Queued output is flushed each round, and POLLOUT is asked for only while some remains.
        if (int32_t status = connection.send(); status != 0) {
            return status;
        }
        // Rounding up keeps a remainder under a millisecond from becoming a zero-timeout poll: 0.3
        // ms left waits 1 ms.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return -ETIMEDOUT;
        }
        pollfd pfd{connection.fd(),
                   static_cast<short>(POLLIN | (connection.hasPendingOutput() ? POLLOUT : 0)), 0};
        int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            return -errno;
        }
        // POLLHUP and POLLERR also lead to receive(), which is how a close or error is found.
        if (ready > 0 && (pfd.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            int32_t status = connection.receive();
            if (status == -ECONNRESET) {
                peerClosed = true;
            } else if (status != 0) {
                return status;
            }
        }
    }
}

}  // namespace corvane
