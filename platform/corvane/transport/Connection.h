// Connection: one non-blocking socket carrying framed messages in both directions.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "corvane/ByteBuffer.h"
#include "corvane/UniqueFd.h"
#include "wire/Wire.h"

namespace corvane {

using Deadline = std::chrono::steady_clock::time_point;

struct Message {
    uint32_t type = 0;
    uint32_t arg0 = 0;
    uint32_t arg1 = 0;
    uint32_t arg2 = 0;
    uint32_t arg3 = 0;
    ByteBuffer payload;
    wire::Args args() const { return {arg0, arg1, arg2, arg3}; }
};

class Connection {
  public:
    struct Limits {
        size_t maxPayload;     // a longer announced payload is a protocol error
        size_t maxPendingFds;  // descriptors received but not yet claimed by a message
    };
    using Args = wire::Args;

    Connection(UniqueFd fd, Limits limits);

    int fd() const { return fd_.get(); }

    // Reads what the socket holds now, up to a budget that keeps one peer from starving others.
    // 0, -ECONNRESET once the peer has closed (what came before stays readable), -EBADMSG when
    // the peer passed descriptors beyond the limit, or another negative errno. Descriptors the
    // kernel could not hand over (this process ran out) are queued as empty ones, so that the
    // messages after them still meet their own.
    [[nodiscard]] int32_t receive();
    // 1 with the next whole message taken, 0 when none is complete yet, -EBADMSG when the next
    // header announces more than the limit.
    [[nodiscard]] int32_t takeMessage(Message* out);
    // Whether takeMessage has a whole message, or a protocol error, to give without reading.
    bool hasWholeMessage() const;
    // The payload length the next message announces, once its header is here and before
    // takeMessage starts on it; nullopt otherwise.
    std::optional<size_t> announcedLength() const;
    // Whether a payload too large for the input buffer is being filled.
    bool fillingLargeMessage() const { return large_.has_value(); }
    // Payloads above this are read into storage of their own as they arrive.
    size_t largeMessageThreshold() const { return readChunk(); }
    // The oldest descriptor received and not yet claimed, nullopt when none; an empty one when
    // the kernel dropped it on the way in.
    std::optional<UniqueFd> takeFd();
    // Memory held for input, arrived or being filled; what a peer makes this process keep.
    size_t bufferedInputBytes() const;
    // Forgets every byte read and not taken, for a stream nothing more will be taken from.
    void dropInput();

    // Queues a message with a copy of payload; fd, when given, travels with its first byte.
    void queue(uint32_t type, Args args, std::span<const uint8_t> payload,
               UniqueFd fd = UniqueFd());
    // Queues a message whose payload it takes over.
    void queue(uint32_t type, Args args, ByteBuffer&& payload);
    // Queues a message whose payload stays the caller's: it must outlive the sending, or
    // dropOutput() must come first.
    void queueBorrowed(uint32_t type, Args args, std::span<const uint8_t> payload);
    // Queues ahead of everything a message whose first `sent` bytes, header included, went out
    // on the socket another way; nothing queued may have been written yet.
    void queueFirst(uint32_t type, Args args, ByteBuffer&& payload, size_t sent);
    void dropOutput();
    // Writes what the socket accepts now. 0, or a negative errno once the peer is gone.
    [[nodiscard]] int32_t send();
    bool hasPendingOutput() const { return !outgoing_.empty(); }
    size_t pendingOutputBytes() const { return pendingOutputBytes_; }
    size_t pendingOutputMessages() const { return outgoing_.size(); }

  private:
    struct Outgoing {
        uint8_t header[wire::kHeaderSize] = {};
        ByteBuffer owned;
        std::span<const uint8_t> payload;  // owned's bytes, or the caller's
        size_t sent = 0;
        UniqueFd fd;
        size_t size() const { return wire::kHeaderSize + payload.size(); }
    };
    // A payload too large for the input buffer, read in pieces as it arrives and made whole
    // once every byte is here, so that a peer that announces a large message and sends little
    // costs little.
    struct LargeMessage {
        Message message;
        size_t expected;
        size_t filled;
        std::vector<ByteBuffer> pieces;  // every one full but the last; none when read in place
        size_t lastPieceFilled;
        bool complete() const { return filled == expected; }
        // Where the next bytes go, and how many fit there.
        uint8_t* room(size_t* length);
        void took(size_t length);
        void assemble();
    };

    void push(uint32_t type, Args args, Outgoing item);
    // Reads once into dest; the bytes read, 0 at end of stream, or a negative errno.
    ssize_t readOnce(uint8_t* dest, size_t room);

    size_t readChunk() const;
    void releaseDrainedInput();

    UniqueFd fd_;
    Limits limits_;
    ByteBuffer input_;
    size_t inputBegin_ = 0;
    size_t inputEnd_ = 0;
    std::optional<LargeMessage> large_;
    std::deque<UniqueFd> receivedFds_;
    std::deque<Outgoing> outgoing_;
    size_t pendingOutputBytes_ = 0;
};

// Sends what is queued and waits for the next whole message until deadline. 0 with *reply
// filled, -ETIMEDOUT, -ECONNRESET, -EBADMSG or another negative errno.
[[nodiscard]] int32_t awaitMessage(Connection& connection, Deadline deadline, Message* reply);

Deadline requestDeadline();

}  // namespace corvane
