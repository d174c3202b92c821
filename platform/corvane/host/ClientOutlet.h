// ClientOutlet: the writing side of one client connection, shared by the host's loop and the
// threads that answer on it, so that a reply leaves from the thread that made it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "corvane/ByteBuffer.h"

namespace corvane {

// A reply that a thread began to write and the socket did not take whole.
struct UnsentReply {
    uint32_t id = 0;
    int32_t status = 0;
    ByteBuffer payload;
    size_t sent = 0;  // header and payload bytes already on the socket
};

// Every write to the socket happens under mutex_, so that frames never interleave. The loop
// owns the descriptor; it closes the outlet before it closes the descriptor.
class ClientOutlet {
  public:
    explicit ClientOutlet(int fd) : fd_(fd) {}

    enum class Sent : uint8_t {
        kWhole,    // on the socket, or dropped with a connection that is gone
        kBegun,    // partly written: the loop must take the rest before anything else
        kRefused,  // the loop holds output for the client: the reply goes through it
    };
    // Writes the reply with id and status without waiting, unless the loop has output waiting.
    Sent trySend(uint32_t id, int32_t status, ByteBuffer& payload);

    // Everything below is for the loop, which holds the returned lock around its own writes.
    std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
    // A reply left part-written by a thread, which must go out first; the caller holds lock().
    std::optional<UnsentReply> takeUnsent();
    // Whether the loop still holds output; the caller holds lock().
    void setBacklog(bool backlog) { backlog_ = backlog; }
    void close();

  private:
    std::mutex mutex_;  // guards everything below, and every write to fd_
    const int fd_;
    bool open_ = true;
    // The loop holds output, or a reply is part-written: threads leave theirs to the loop.
    bool backlog_ = false;
    std::optional<UnsentReply> unsent_;
};

}  // namespace corvane
