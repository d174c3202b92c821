// Transactions to an object in another process.
#include "RemoteBinder.h"

#include <cerrno>
#include <cstring>

#include "Messages.h"
#include "Wire.h"
#include "corvane/Parcel.h"

namespace corvane {

namespace {

uint32_t littleEndianAt(const uint8_t* in) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        value |= static_cast<uint32_t>(in[i]) << (8 * i);
    }
    return value;
}

void putLittleEndian(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

}  // namespace

RemoteBinder::RemoteBinder(UniqueFd fd)
    : connection_(std::move(fd), Connection::Limits{wire::kMaxReplyPayload, 0}) {}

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
    uint8_t prefix[wire::kTransactionPrefix];
    putLittleEndian(prefix, code);
    putLittleEndian(prefix + 4, flags);
    connection_.queue(wire::kTransaction, prefix, {data.data(), data.dataSize()});

    Message answer;
    int32_t status = awaitMessage(connection_, requestDeadline(), &answer);
    if (status == 0 &&
        (answer.type != wire::kReply || answer.payload.size() < wire::kReplyPrefix)) {
        status = -EBADMSG;
    }
    if (status != 0) {
        broken_ = status;
        return status;
    }
    status = static_cast<int32_t>(littleEndianAt(answer.payload.data()));
    if (status == 0) {
        out->setData(answer.payload.data() + wire::kReplyPrefix,
                     answer.payload.size() - wire::kReplyPrefix);
    }
    return status;
}

}  // namespace corvane
