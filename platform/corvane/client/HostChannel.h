// HostChannel: the one connection from this process to a service host process, shared by every
// object of that process this one reaches.
#pragma once

#include <cstdint>

#include "corvane/Parcel.h"
#include "corvane/RefBase.h"
#include "transport/Connection.h"

namespace corvane {

class HostChannel : public RefBase {
  public:
    explicit HostChannel(UniqueFd fd);

    Connection& connection() { return connection_; }
    // 0 while usable; after a failure that left the stream unusable, the status of that failure.
    int32_t broken() const { return broken_; }
    void fail(int32_t status);

    // Queues a transaction whose payload stays the caller's until it is sent or the channel
    // fails; its transaction id.
    uint32_t startBorrowed(int32_t objectId, uint32_t code, const Parcel& data, uint32_t flags);
    // Queues a transaction with an empty parcel; its transaction id.
    uint32_t startEmpty(int32_t objectId, uint32_t code);

    // Sends everything queued, waiting until deadline for room: 0, or the failure that broke
    // the channel (-EPIPE for a peer that closed, -ETIMEDOUT with part of it unsent).
    [[nodiscard]] int32_t flush(Deadline deadline);

    // Waits for the reply to id until deadline: the object's status with *reply filled on 0, or
    // a negative errno. Replies to other ids are answers nobody waits for any more.
    [[nodiscard]] int32_t finish(uint32_t id, Deadline deadline, Parcel* reply);

  private:
    uint32_t nextId() { return nextId_++; }

    Connection connection_;
    uint32_t nextId_ = 1;
    int32_t broken_ = 0;
};

}  // namespace corvane
