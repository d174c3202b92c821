// Transactions to an object in another process.
#include "RemoteBinder.h"

#include <cerrno>

#include "Messages.h"
#include "Wire.h"
#include "corvane/Parcel.h"

namespace corvane {

RemoteBinder::RemoteBinder(UniqueFd fd)
    : connection_(std::move(fd), Connection::Limits{wire::kMaxParcelPayload, 0}) {}

// The reply is cleared before any check, so callers never read stale data; an oversized request
// fails without marking the connection broken, while any failed exchange makes every later call
// return that first status.
int32_t RemoteBinder::sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                      uint32_t flags) {
    Parcel discarded;
    Parcel* out = reply != nullptr ? reply : &discarded;
    out->clear();
    if (data.dataSize() > kMaxParcelSize) {
        return -EMSGSIZE;
    }
    if (broken_ != 0) {
        return broken_;
    }
    // The data parcel outlives the exchange, so it goes out without a copy.
    connection_.queueBorrowed(wire::kTransaction, {code, flags}, {data.data(), data.dataSize()});
    Message answer;
    int32_t status = awaitMessage(connection_, requestDeadline(), &answer);
    if (status == 0 && answer.type != wire::kReply) {
        status = -EBADMSG;
    }
    if (status != 0) {
        connection_.dropOutput();
        broken_ = status;
        return status;
    }
    // The service's status travels in the answer header; its payload is kept only when that status
    // is 0.
    status = static_cast<int32_t>(answer.arg0);
    if (status == 0) {
        out->setData(std::move(answer.payload));
    }
    return status;
}

}  // namespace corvane
