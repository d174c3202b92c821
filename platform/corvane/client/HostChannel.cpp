// Transactions multiplexed over one connection, each answered under its own id.
#include "client/HostChannel.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "wire/Wire.h"

namespace corvane {

HostChannel::HostChannel(UniqueFd fd)
    : connection_(std::move(fd), Connection::Limits{wire::kMaxParcelPayload, 0}) {}

void HostChannel::fail(int32_t status) {
    if (broken_ == 0) {
        broken_ = status;
    }
    // Half a message may be out already, so nothing more can follow it on this stream; and the
    // host, seeing the end, drops what it has not started, so that no transaction reported
    // failed here runs later. What was read and not taken is of no use any more either.
    connection_.dropOutput();
    connection_.dropInput();
    ::shutdown(connection_.fd(), SHUT_RDWR);
}

int32_t HostChannel::flush(Deadline deadline) {
    for (;;) {
        if (int32_t status = connection_.send(); status != 0) {
            fail(status);
            return status;
        }
        if (!connection_.hasPendingOutput()) {
            return 0;
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline -
                                                                 std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            fail(-ETIMEDOUT);
            return -ETIMEDOUT;
        }
        pollfd pfd{connection_.fd(), POLLOUT, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
            int32_t status = -errno;
            fail(status);
            return status;
        }
    }
}

uint32_t HostChannel::startBorrowed(int32_t objectId, uint32_t code, const Parcel& data,
                                    uint32_t flags) {
    uint32_t id = nextId();
    connection_.queueBorrowed(wire::kTransaction,
                              wire::pack(wire::TransactionArgs{code, flags, objectId, id}),
                              {data.data(), data.dataSize()});
    return id;
}

uint32_t HostChannel::startEmpty(int32_t objectId, uint32_t code) {
    uint32_t id = nextId();
    connection_.queue(wire::kTransaction, wire::pack(wire::TransactionArgs{code, 0, objectId, id}),
                      ByteBuffer());
    return id;
}

int32_t HostChannel::finish(uint32_t id, Deadline deadline, Parcel* reply) {
    for (;;) {
        Message answer;
        int32_t status = awaitMessage(connection_, deadline, &answer);
        if (status == -ETIMEDOUT && !connection_.hasPendingOutput()) {
            // The request went out whole; its late answer will be told apart by its id.
            return status;
        }
        if (status == 0 && answer.type != wire::kReply) {
            status = -EBADMSG;
        }
        if (status != 0) {
            fail(status);
            return status;
        }
        wire::ReplyArgs answered = wire::replyArgs(answer.args());
        if (answered.id != id) {
            continue;
        }
        status = answered.status;
        if (status == 0) {
            reply->setData(std::move(answer.payload));
        }
        return status;
    }
}

}  // namespace corvane
