// Framing, descriptor passing and bounded buffering over a non-blocking Unix-domain socket.
#include "transport/Connection.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "transport/LargeBlocks.h"
#include "transport/Socket.h"
#include "transport/Timeouts.h"

namespace corvane {

namespace {

// readChunk clamps the largest frame into this range: with a 1000-byte frame the chunk is 4 KiB,
// with a 1 MiB frame it is 64 KiB.
constexpr size_t kMaxReadChunk = 64u << 10;
constexpr size_t kMinReadChunk = 4u << 10;
// A large payload arrives in pieces of this size, so that its storage follows what has arrived.
constexpr size_t kLargePiece = 1u << 20;
// receive reads at most this many bytes per call; anything more stays in the socket for the next
// call.
constexpr size_t kReadBudget = 1u << 20;
// The control buffer has room for this many descriptors per recvmsg; more than fit sets
// MSG_CTRUNC.
constexpr size_t kMaxFdsPerRead = 8;

}  // namespace

Connection::Connection(UniqueFd fd, Limits limits) : fd_(std::move(fd)), limits_(limits) {}

// Reads once without blocking, retrying on EINTR. Each passed descriptor is appended to
// receivedFds_ in arrival order, and the result is the byte count or a negative errno.
ssize_t Connection::readOnce(uint8_t* dest, size_t room) {
    iovec iov{dest, room};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerRead)];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t got;
    do {
        got = ::recvmsg(fd_.get(), &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        return -errno;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            // The descriptor count is whatever the control header carries beyond its own length.
            size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int passed;
                std::memcpy(&passed, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
                receivedFds_.emplace_back(passed);
            }
        }
    }
    if ((msg.msg_flags & MSG_CTRUNC) != 0) {
        // Every message that carries descriptors carries exactly one, and a read never spans
        // two such messages, so one was lost here.
        receivedFds_.emplace_back();
    }
    // The bytes already in dest are not reported, and the descriptors stay queued; the caller only
    // sees -EBADMSG.
    if (receivedFds_.size() > limits_.maxPendingFds) {
        return -EBADMSG;
    }
    return got;
}

size_t Connection::readChunk() const {
    return std::clamp(limits_.maxPayload + wire::kHeaderSize, kMinReadChunk, kMaxReadChunk);
}

// Returns where the next bytes of a large payload go and how many fit. A payload sized in full is
// filled in place; otherwise bytes go into the last piece. For example, with 2.5 MiB expected and
// 2 MiB filled, the new piece is 0.5 MiB.
uint8_t* Connection::LargeMessage::room(size_t* length) {
    if (!message.payload.empty()) {
        *length = expected - filled;
        return message.payload.data() + filled;
    }
    // A new piece is made only when bytes are there to fill it, and never beyond the payload.
    if (lastPieceFilled == pieces.back().size()) {
        pieces.emplace_back();
        pieces.back().resize(std::min(kLargePiece, expected - filled));
        lastPieceFilled = 0;
    }
    *length = pieces.back().size() - lastPieceFilled;
    return pieces.back().data() + lastPieceFilled;
}

// Must follow room with no more than the length it returned, so that filled and the last piece's
// fill stay in step.
void Connection::LargeMessage::took(size_t length) {
    lastPieceFilled += length;
    filled += length;
}

// When there is a single piece, it already spans the whole payload, since the first piece is sized
// to at least min(kLargePiece, length).
void Connection::LargeMessage::assemble() {
    if (!message.payload.empty()) {
        return;  // read in place
    }
    if (pieces.size() == 1) {
        message.payload = std::move(pieces.front());
        pieces.clear();
        return;
    }
    // One allocation of the whole payload, made once every byte of it is here, and one copy.
    message.payload.resize(expected);
    size_t at = 0;
    for (const ByteBuffer& piece : pieces) {
        std::memcpy(message.payload.data() + at, piece.data(), piece.size());
        at += piece.size();
    }
    pieces.clear();
}

// Counts capacity rather than size, so storage reserved for bytes not yet arrived is included.
size_t Connection::bufferedInputBytes() const {
    size_t large = 0;
    if (large_) {
        large = large_->message.payload.capacity();
        for (const ByteBuffer& piece : large_->pieces) {
            large += piece.capacity();
        }
    }
    return input_.capacity() + large;
}

// Swapping with an empty buffer frees its storage, which clear would keep. Received descriptors
// are not touched.
void Connection::dropInput() {
    ByteBuffer().swap(input_);
    inputBegin_ = inputEnd_ = 0;
    large_.reset();
}

// Reads until the budget is spent, the socket is drained, a large payload is announced, or the
// descriptor limit is reached. Returns 0, a negative errno, or -ECONNRESET at end of stream.
int32_t Connection::receive() {
    size_t budget = kReadBudget;
    size_t chunk = readChunk();
    while (budget > 0) {
        uint8_t* dest;
        size_t room;
        if (large_ && !large_->complete()) {
            dest = large_->room(&room);
            room = std::min(room, budget);
        } else {
            if (inputBegin_ == inputEnd_) {
                inputBegin_ = inputEnd_ = 0;
            } else if (inputBegin_ > 0 && input_.size() - inputEnd_ < chunk) {
                std::memmove(input_.data(), input_.data() + inputBegin_, inputEnd_ - inputBegin_);
                inputEnd_ -= inputBegin_;
                inputBegin_ = 0;
            }
            if (input_.size() - inputEnd_ < chunk) {
                input_.resize(inputEnd_ + chunk);
            }
            dest = input_.data() + inputEnd_;
            // Capping at the remaining budget keeps the total read per call at kReadBudget or
            // less.
            room = std::min(input_.size() - inputEnd_, budget);
        }
        ssize_t got = readOnce(dest, room);
        if (got == -EAGAIN || got == -EWOULDBLOCK) {
            // The buffer is freed once it has been fully consumed, so a connection waiting for
            // data keeps no input storage.
            releaseDrainedInput();
            return 0;
        }
        if (got < 0) {
            return static_cast<int32_t>(got);
        }
        if (got == 0) {
            return -ECONNRESET;
        }
        budget -= static_cast<size_t>(got);
        if (large_ && !large_->complete()) {
            large_->took(static_cast<size_t>(got));
        } else {
            inputEnd_ += static_cast<size_t>(got);
            // A large payload goes to storage of its own, which takeMessage sets up, rather than
            // through the input buffer.
            if (std::optional<size_t> length = announcedLength(); length && *length > chunk) {
                // Stopping here lets takeMessage move the payload out of the input buffer before
                // more of it is read.
                break;
            }
        }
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

// Returns 1 with a message, 0 while none is whole, or -EBADMSG for a length above maxPayload,
// which is rejected before any storage is sized for it.
int32_t Connection::takeMessage(Message* out) {
    if (large_) {
        if (!large_->complete()) {
            return 0;
        }
        large_->assemble();
        *out = std::move(large_->message);
        large_.reset();
        return 1;
    }
    size_t available = inputEnd_ - inputBegin_;
    if (available < wire::kHeaderSize) {
        return 0;
    }
    wire::Header header = wire::decodeHeader(input_.data() + inputBegin_);
    if (header.length > limits_.maxPayload) {
        return -EBADMSG;
    }
    const uint8_t* payload = input_.data() + inputBegin_ + wire::kHeaderSize;
    size_t buffered = std::min<size_t>(available - wire::kHeaderSize, header.length);
    // Payloads up to one read chunk wait in the input buffer until complete; longer ones move to
    // large_ as soon as their header is here.
    if (buffered < header.length && header.length <= readChunk()) {
        return 0;  // small messages gather in the input buffer
    }
    Message message{header.type, header.arg0, header.arg1, header.arg2, header.arg3, {}};
    if (buffered < header.length) {
        // Memory this process already holds may take the whole payload at once; fresh memory
        // only follows the bytes as they arrive.
        std::vector<ByteBuffer> pieces;
        // When this returns true, message.payload holds the whole length, so room writes into it
        // directly and assemble has nothing to do.
        if (resizeFromReserve(message.payload, header.length)) {
            std::memcpy(message.payload.data(), payload, buffered);
        } else {
            // The first piece, like every other, takes up to a whole piece of what is to come,
            // so that a payload of one piece needs no copy when it is complete.
            pieces.emplace_back();
            // With a 3 MiB payload and 60 KiB buffered, the first piece is 1 MiB; with a 200 KiB
            // payload, it is 200 KiB.
            pieces.back().resize(std::max(buffered, std::min<size_t>(kLargePiece, header.length)));
            std::memcpy(pieces.back().data(), payload, buffered);
        }
        // Fields in order: the message, the expected length, bytes filled so far, the pieces, and
        // the fill of the last piece.
        large_ =
            LargeMessage{std::move(message), header.length, buffered, std::move(pieces), buffered};
        inputBegin_ += wire::kHeaderSize + buffered;
        releaseDrainedInput();
        return 0;
    }
    message.payload.assign(payload, payload + buffered);
    inputBegin_ += wire::kHeaderSize + buffered;
    releaseDrainedInput();
    *out = std::move(message);
    return 1;
}

void Connection::releaseDrainedInput() {
    // An idle connection keeps no input storage, so idle peers cost what their socket costs.
    if (inputBegin_ == inputEnd_ && !input_.empty()) {
        ByteBuffer().swap(input_);
        inputBegin_ = inputEnd_ = 0;
    }
}

// An oversized header counts as whole, so the caller goes on to takeMessage and gets -EBADMSG.
bool Connection::hasWholeMessage() const {
    if (large_) {
        return large_->complete();
    }
    size_t available = inputEnd_ - inputBegin_;
    if (available < wire::kHeaderSize) {
        return false;
    }
    wire::Header header = wire::decodeHeader(input_.data() + inputBegin_);
    return header.length > limits_.maxPayload || available - wire::kHeaderSize >= header.length;
}

// Returns nothing while a large payload is being gathered, since the buffered bytes then belong to
// no header.
std::optional<size_t> Connection::announcedLength() const {
    if (large_ || inputEnd_ - inputBegin_ < wire::kHeaderSize) {
        return std::nullopt;
    }
    return wire::decodeHeader(input_.data() + inputBegin_).length;
}

// Descriptors come out in arrival order; one lost to truncation comes out as an empty UniqueFd.
std::optional<UniqueFd> Connection::takeFd() {
    if (receivedFds_.empty()) {
        return std::nullopt;
    }
    UniqueFd fd = std::move(receivedFds_.front());
    receivedFds_.pop_front();
    return fd;
}

// The header records the payload length, and the pending count covers the header plus the payload.
void Connection::push(uint32_t type, Args args, Outgoing item) {
    wire::encodeHeader(item.header, wire::Header{type, static_cast<uint32_t>(item.payload.size()),
                                                 args.arg0, args.arg1, args.arg2, args.arg3});
    pendingOutputBytes_ += item.size();
    outgoing_.push_back(std::move(item));
}

// The payload is copied, so the caller's bytes may go away once this returns.
void Connection::queue(uint32_t type, Args args, std::span<const uint8_t> payload, UniqueFd fd) {
    Outgoing item;
    item.owned.assign(payload.begin(), payload.end());
    item.payload = item.owned;
    item.fd = std::move(fd);
    push(type, args, std::move(item));
}

void Connection::queue(uint32_t type, Args args, ByteBuffer&& payload) {
    Outgoing item;
    item.owned = std::move(payload);
    item.payload = item.owned;
    push(type, args, std::move(item));
}

// The payload is not copied: its bytes must stay valid until send has written all of them.
void Connection::queueBorrowed(uint32_t type, Args args, std::span<const uint8_t> payload) {
    Outgoing item;
    item.payload = payload;
    push(type, args, std::move(item));
}

// Puts at the front an item whose first sent bytes already went out. For example, with sent of 10,
// send resumes at byte 10 and the pending count excludes those 10.
void Connection::queueFirst(uint32_t type, Args args, ByteBuffer&& payload, size_t sent) {
    Outgoing item;
    item.owned = std::move(payload);
    item.payload = item.owned;
    push(type, args, std::move(item));
    Outgoing& first = outgoing_.back();
    first.sent = sent;
    pendingOutputBytes_ -= sent;
    std::rotate(outgoing_.begin(), std::prev(outgoing_.end()), outgoing_.end());
}

void Connection::dropOutput() {
    outgoing_.clear();
    pendingOutputBytes_ = 0;
}

// Writes queued items in order until the queue is empty or the socket is full. A partial write
// resumes from item.sent, first through the rest of the header and then through the rest of the
// payload.
int32_t Connection::send() {
    while (!outgoing_.empty()) {
        Outgoing& item = outgoing_.front();
        iovec iov[2];
        int count = 0;
        if (item.sent < wire::kHeaderSize) {
            iov[count++] = {item.header + item.sent, wire::kHeaderSize - item.sent};
        }
        size_t payloadSent = item.sent > wire::kHeaderSize ? item.sent - wire::kHeaderSize : 0;
        if (payloadSent < item.payload.size()) {
            iov[count++] = {const_cast<uint8_t*>(item.payload.data()) + payloadSent,
                            item.payload.size() - payloadSent};
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<size_t>(count);
        // The descriptor goes with every attempt until some byte of its item is written.
        DescriptorControl control;
        if (item.fd) {
            attachDescriptor(&msg, &control, item.fd.get());
        }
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
        if (item.sent == item.size()) {
            outgoing_.pop_front();
        }
    }
    return 0;
}

Deadline requestDeadline() {
    return std::chrono::steady_clock::now() + requestTimeout();
}

// Returns 0 with a reply or a negative errno, and keeps flushing output while it waits. After the
// peer closes, messages already buffered are still returned before -ECONNRESET.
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
        if (int32_t status = connection.send(); status != 0) {
            return status;
        }
        // Rounding up keeps a deadline 0.3 ms away at a 1 ms poll, rather than a zero timeout.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return -ETIMEDOUT;
        }
        pollfd pfd{connection.fd(),
                   static_cast<short>(POLLIN | (connection.hasPendingOutput() ? POLLOUT : 0)), 0};
        int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
        // EINTR falls through, and the loop recomputes the time left.
        if (ready < 0 && errno != EINTR) {
            return -errno;
        }
        // POLLHUP and POLLERR also go to receive, which reports the end of stream or the error.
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
