// Transactions to an object in another process.
#include "client/RemoteBinder.h"

#include <cerrno>

#include "corvane/Parcel.h"

namespace corvane {

int32_t RemoteBinder::sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                      uint32_t flags) {
    Parcel discarded;
    Parcel* out = reply != nullptr ? reply : &discarded;
    out->clear();
    if (data.dataSize() > kMaxParcelSize) {
        return -EMSGSIZE;
    }
    if (int32_t broken = channel_->broken(); broken != 0) {
        return broken;
    }
    // The data parcel outlives the exchange, so it goes out without a copy.
    uint32_t id = channel_->startBorrowed(objectId_, code, data, flags);
    if ((flags & kFlagOneWay) != 0) {
        return channel_->flush(requestDeadline());
    }
    return channel_->finish(id, requestDeadline(), out);
}

}  // namespace corvane
