// RemoteBinder: an object in another process, reached over a connection of its own.
#pragma once

#include "Connection.h"
#include "corvane/IBinder.h"

namespace corvane {

class RemoteBinder : public IBinder {
  public:
    explicit RemoteBinder(UniqueFd fd);

    int32_t sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                            uint32_t flags) override;

  private:
    Connection connection_;
    // After a failed exchange the stream may hold a late answer, so it is never used again.
    int32_t broken_ = 0;
};

}  // namespace corvane
