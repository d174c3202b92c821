// ServiceObject: the local side of a service, the object that answers transactions.
#pragma once

#include <cstdint>
#include <utility>

#include "corvane/Caller.h"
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

    // Calls onTransact in this process, as this process; kNoReply reads as -ETIMEDOUT here.
    int32_t sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                            uint32_t flags) override;

    // Answers one transaction from caller. The host calls this one; the default forwards to the
    // overload without the caller, for objects that do not care who calls.
    virtual int32_t onTransact(const Caller& caller, uint32_t code, const Parcel& data,
                               Parcel* reply, uint32_t flags);
    // Answers one transaction. The default answers the interface query with the token and
    // refuses every other code with -EBADRQC; subclasses fall back to it for what they don't
    // handle. Runs on the thread that serves the ServiceHost.
    virtual int32_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags);

  private:
    String16 interfaceToken_;
};

}  // namespace corvane
