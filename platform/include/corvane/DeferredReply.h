// DeferredReply: the answer to a transaction, kept by onTransact and sent later from any thread.
#pragma once

#include <cerrno>
#include <cstdint>
#include <memory>

#include "corvane/Export.h"
#include "corvane/Parcel.h"

namespace corvane {

class ReplyRoute;

// Move-only. A handle that goes without having sent anything answers kDroppedReply, so that no
// caller waits out its timeout for an answer that was lost.
class CORVANE_EXPORT DeferredReply {
  public:
    // What the caller gets when a handle goes unanswered.
    static constexpr int32_t kDroppedReply = -ECANCELED;

    DeferredReply();
    ~DeferredReply();
    DeferredReply(DeferredReply&& other) noexcept;
    // Answers what this handle held with kDroppedReply before taking other's.
    DeferredReply& operator=(DeferredReply&& other) noexcept;
    DeferredReply(const DeferredReply&) = delete;
    DeferredReply& operator=(const DeferredReply&) = delete;

    // Whether the handle still holds an answer to send.
    explicit operator bool() const { return route_ != nullptr; }

    // Answers the transaction with status, and with reply when status is 0; the handle is empty
    // afterwards. 0, or -EINVAL for an empty handle. A reply over kMaxParcelSize reaches the
    // caller as -EMSGSIZE. Safe from any thread; an answer after the caller gave up is dropped.
    [[nodiscard]] int32_t send(int32_t status, Parcel reply = Parcel());

  private:
    friend class ServiceObject;
    CORVANE_INTERNAL explicit DeferredReply(std::unique_ptr<ReplyRoute> route);

    std::unique_ptr<ReplyRoute> route_;
};

}  // namespace corvane
