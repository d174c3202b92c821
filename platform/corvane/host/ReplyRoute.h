// ReplyRoute: where the answer to one transaction goes, whichever thread gives it and when.
#pragma once

#include <cstdint>
#include <memory>

#include "corvane/Caller.h"
#include "corvane/Parcel.h"

namespace corvane {

class ServiceObject;

class ReplyRoute {
  public:
    virtual ~ReplyRoute() = default;
    // Called once, from any thread: status, with reply when status is 0 and it fits in a
    // parcel, kNoReply for no answer, or -EMSGSIZE for a reply too large.
    virtual void deliver(int32_t status, Parcel reply) = 0;
};

// Runs onTransact with route as what deferReply() takes, and delivers what it returns through
// the route unless onTransact took it. route may be null (one-way): nothing is delivered then.
void runTransaction(ServiceObject& object, const Caller& caller, uint32_t code, const Parcel& data,
                    uint32_t flags, std::unique_ptr<ReplyRoute> route);

// The status a reply travels with: -EMSGSIZE in place of 0 for a reply over kMaxParcelSize.
int32_t checkedReplyStatus(int32_t status, const Parcel& reply);

}  // namespace corvane
