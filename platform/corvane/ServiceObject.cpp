// The default answers of a local object, and transactions to it from its own process.
#include "corvane/ServiceObject.h"

#include <unistd.h>

#include <cerrno>

#include "corvane/Parcel.h"

namespace corvane {

int32_t ServiceObject::sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                       uint32_t flags) {
    Parcel discarded;
    // With no reply parcel the handler still gets somewhere to write, and whatever it writes there
    // is dropped.
    Parcel* out = reply != nullptr ? reply : &discarded;
    out->clear();
    // The caller is this very process, so its own uid, gid and pid stand as the caller's
    // credentials.
    Caller self{::getuid(), ::getgid(), ::getpid()};
    int32_t status = onTransact(self, code, data, out, flags);
    // A handler's kNoReply reaches an in-process caller as -ETIMEDOUT.
    if (status == kNoReply) {
        status = -ETIMEDOUT;
    }
    // On any failure the reply is emptied, so the caller never sees part of what the handler
    // wrote.
    if (status != 0) {
        out->clear();
    }
    return status;
}

int32_t ServiceObject::onTransact(const Caller& /*caller*/, uint32_t code, const Parcel& data,
                                  Parcel* reply, uint32_t flags) {
    return onTransact(code, data, reply, flags);
}

int32_t ServiceObject::onTransact(uint32_t code, const Parcel& /*data*/, Parcel* reply,
                                  uint32_t /*flags*/) {
    // By default only the interface query is answered, with the interface token; every other code
    // gets -EBADRQC.
    if (code != kInterfaceQueryCode) {
        return -EBADRQC;
    }
    reply->writeString16(interfaceToken_);
    return 0;
}

}  // namespace corvane
