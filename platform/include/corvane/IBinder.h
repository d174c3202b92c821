// IBinder: an object that answers transactions, in this process or in another one.
#pragma once

#include <cstdint>

#include "corvane/Export.h"
#include "corvane/RefBase.h"

namespace corvane {

class Parcel;

// The transaction code that asks an object for its interface token ("_NTF").
inline constexpr uint32_t kInterfaceQueryCode = 0x5F4E5446;
// A transaction flag: sendTransaction returns once the data is handed to the transport, and
// nothing answers. A host runs the one-way transactions of one client to one object in the
// order they were sent, one after another.
inline constexpr uint32_t kFlagOneWay = 0x10;

class CORVANE_EXPORT IBinder : public RefBase {
  public:
    // Sends data with code, waits at most 10 seconds and fills reply. Returns 0 on success,
    // the object's own status, or a negative errno for a platform failure: -ETIMEDOUT when
    // whether it ran is unknown, -ECONNRESET or -EPIPE when the peer process closed its end,
    // -EMSGSIZE, -EBADMSG. Only after -ETIMEDOUT may a failed transaction still run later. On
    // any non-zero status reply is empty. With kFlagOneWay, 0 once the data is handed over.
    [[nodiscard]] virtual int32_t sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                                  uint32_t flags) = 0;
};

}  // namespace corvane
