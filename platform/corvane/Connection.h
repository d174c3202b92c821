// Connection: one non-blocking socket carrying framed messages in both directions.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "UniqueFd.h"

namespace corvane {

using Deadline = std::chrono::steady_clock::time_point;

struct Message {
    uint32_t type = 0;
    std::vector<uint8_t> payload;
};

class Connection {
  public:
    struct Limits {
        size_t maxPayload;     // a longer announced payload is a protocol error
        size_t maxPendingFds;  // descriptors received but not yet claimed by a message
    };

    Connection(UniqueFd fd, Limits limits);

    int fd() const { return fd_.get(); }

    // Reads what the socket holds now, up to a budget that keeps one peer from starving others.
    // 0, -ECONNRESET once the peer has closed (what came before stays readable), -EBADMSG when
    // the peer passed descriptors beyond the limit, or another negative errno.
    [[nodiscard]] int32_t receive();
    // 1 with the next whole message taken, 0 when none is complete yet, -EBADMSG when the next
    // header announces more than the limit.
    [[nodiscard]] int32_t takeMessage(Message* out);
    bool hasBufferedInput() const { return inputEnd_ > inputBegin_; }
    // The oldest descriptor received and not yet claimed; empty when none.
    UniqueFd takeFd();

    // Queues header and payload as one message; fd, when given, travels with its first byte.
    void queue(uint32_t type, std::span<const uint8_t> prefix, std::span<const uint8_t> body = {},
               UniqueFd fd = UniqueFd());
    // Writes what the socket accepts now. 0, or a negative errno once the peer is gone.
    [[nodiscard]] int32_t send();
    bool hasPendingOutput() const { return !outgoing_.empty(); }
    size_t pendingOutputBytes() const { return pendingOutputBytes_; }
    size_t pendingOutputMessages() const { return outgoing_.size(); }

  private:
    struct Outgoing {
        std::vector<uint8_t> bytes;
        size_t sent = 0;
        UniqueFd fd;
    };

    UniqueFd fd_;
    Limits limits_;
    std::vector<uint8_t> input_;
    size_t inputBegin_ = 0;
    size_t inputEnd_ = 0;
    size_t wanted_ = 0;  // bytes of the message being received, once its header is in
    std::deque<UniqueFd> receivedFds_;
    std::deque<Outgoing> outgoing_;
    size_t pendingOutputBytes_ = 0;
};

// Sends what is queued and waits for the next whole message until deadline. 0 with *reply
// filled, -ETIMEDOUT, -ECONNRESET, -EBADMSG or another negative errno.
[[nodiscard]] int32_t awaitMessage(Connection& connection, Deadline deadline, Message* reply);

Deadline requestDeadline();

}  // namespace corvane
