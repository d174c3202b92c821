// ServiceObject: the local side of a service, the object that answers transactions.
#pragma once

#include <cstdint>
#include <utility>

#include "corvane/Caller.h"
#include "corvane/DeferredReply.h"
#include "corvane/Export.h"
#include "corvane/IBinder.h"
#include "corvane/String16.h"

namespace corvane {

class CORVANE_EXPORT ServiceObject : public IBinder {
  public:
    // Returned by onTransact to leave the caller without an answer.
    static constexpr int32_t kNoReply = INT32_MIN;

    explicit ServiceObject(String16 interfaceToken) : interfaceToken_(std::move(interfaceToken)) {}

    const String16& interfaceToken() const { return interfaceToken_; }

    // Calls onTransact in this process, as this process, on the calling thread; kNoReply reads
    // as -ETIMEDOUT here, and a deferred answer is waited for up to 10 seconds. With
    // kFlagOneWay it returns 0 once onTransact has returned.
    int32_t sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                            uint32_t flags) override;

    // Answers one transaction from caller. The host calls this one; the default forwards to the
    // overload without the caller, for objects that do not care who calls.
    virtual int32_t onTransact(const Caller& caller, uint32_t code, const Parcel& data,
                               Parcel* reply, uint32_t flags);
    // Answers one transaction. The default answers the interface query with the token and
    // refuses every other code with -EBADRQC; subclasses fall back to it for what they don't
    // handle. A host runs it on any of its threads, several at once (see ServiceHost).
    virtual int32_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags);

    // Whether onTransact answers kInterfaceQueryCode itself. When false, as by default, a host
    // answers the query with interfaceToken() without calling onTransact, even while every
    // one of its threads is busy.
    virtual bool answersInterfaceQuery() const { return false; }

  protected:
    // Called inside onTransact: takes the transaction's answer over, to be sent later through
    // the handle from any thread. What onTransact then returns, and its reply, are ignored.
    // An empty handle for a one-way transaction, outside onTransact, or when already taken.
    static DeferredReply deferReply();

  private:
    String16 interfaceToken_;
};

}  // namespace corvane
