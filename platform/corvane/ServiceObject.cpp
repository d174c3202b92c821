// The default answers of a local object, and transactions to it from its own process.
#include "corvane/ServiceObject.h"

#include <cerrno>

#include "corvane/Parcel.h"

namespace corvane {

int32_t ServiceObject::sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                       uint32_t flags) {
    Parcel discarded;
    Parcel* out = reply != nullptr ? reply : &discarded;
    out->clear();
    int32_t status = onTransact(code, data, out, flags);
    if (status == kNoReply) {
        status = -ETIMEDOUT;
    }
    if (status != 0) {
        out->clear();
    }
    return status;
}

int32_t ServiceObject::onTransact(uint32_t code, const Parcel& /*data*/, Parcel* reply,
                                  uint32_t /*flags*/) {
    if (code != kInterfaceQueryCode) {
        return -EBADRQC;
    }
    reply->writeString16(interfaceToken_);
    return 0;
}

}  // namespace corvane
