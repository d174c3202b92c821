// Replies written by the thread that made them, without a hand-off to the host's loop.
#include "host/ClientOutlet.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <utility>

#include "wire/Wire.h"

namespace corvane {

// Writes header and payload in one non-blocking sendmsg. A write the socket takes only in part, or
// not at all because it would block, is kept in unsent_ with backlog_ set, so later replies are
// refused until the loop has finished it.
ClientOutlet::Sent ClientOutlet::trySend(uint32_t id, int32_t status, ByteBuffer& payload) {
    std::lock_guard guard(mutex_);
    if (!open_) {
        return Sent::kWhole;
    }
    if (backlog_) {
        return Sent::kRefused;
    }
    uint8_t header[wire::kHeaderSize];
    wire::Args args = wire::pack(wire::ReplyArgs{status, id});
    wire::encodeHeader(header, wire::Header{wire::kReply, static_cast<uint32_t>(payload.size()),
                                            args.arg0, args.arg1, args.arg2, args.arg3});
    iovec iov[2] = {{header, sizeof(header)}, {payload.data(), payload.size()}};
    msghdr message{};
    message.msg_iov = iov;
    // An empty payload sends the header alone, with no zero-length second entry.
    message.msg_iovlen = payload.size() == 0 ? 1 : 2;
    ssize_t put;
    do {
        put = ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (put < 0 && errno == EINTR);
    size_t whole = sizeof(header) + payload.size();
    if (put < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        return Sent::kWhole;  // the peer is gone, which the loop sees as a hang-up
    }
    if (put >= 0 && static_cast<size_t>(put) == whole) {
        return Sent::kWhole;
    }
    backlog_ = true;
    // A negative put here can only be EAGAIN or EWOULDBLOCK, so nothing reached the socket and
    // sent starts at 0; the caller's payload is moved out.
    unsent_ = UnsentReply{id, status, std::move(payload), put < 0 ? 0 : static_cast<size_t>(put)};
    return Sent::kBegun;
}

std::optional<UnsentReply> ClientOutlet::takeUnsent() {
    // Leaves unsent_ empty, so a part-written reply is handed over once.
    return std::exchange(unsent_, std::nullopt);
}

void ClientOutlet::close() {
    std::lock_guard guard(mutex_);
    open_ = false;
    // After closing, any part-written reply is discarded and trySend returns kWhole without
    // writing.
    unsent_.reset();
}

}  // namespace corvane
