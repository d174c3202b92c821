// IBinder: an object that answers transactions, in this process or in another one.
#pragma once

#include <cstdint>

#include "corvane/Export.h"
#include "corvane/RefBase.h"

namespace corvane {

class Parcel;

// The transaction code that asks an object for its interface token ("_NTF").
inline constexpr uint32_t kInterfaceQueryCode = 0x5F4E5446;

class CORVANE_EXPORT IBinder : public RefBase {
  public:
    // Sends data with code, waits at most 10 seconds and fills reply. Returns 0 on success,
    // the object's own status, or a negative errno for a platform failure (-ETIMEDOUT,
    // -ECONNRESET or -EPIPE for a dead peer, -EMSGSIZE, -EBADMSG). On any non-zero status reply is empty.
    [[nodiscard]] virtual int32_t sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                                  uint32_t flags) = 0;
};

}  // namespace corvane
