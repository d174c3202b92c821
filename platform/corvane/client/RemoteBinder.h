// RemoteBinder: an object in another process, reached over that process's HostChannel.
#pragma once

#include "client/HostChannel.h"
#include "corvane/IBinder.h"

namespace corvane {

class RemoteBinder : public IBinder {
  public:
    RemoteBinder(sp<HostChannel> channel, int32_t objectId)
        : channel_(std::move(channel)), objectId_(objectId) {}

    int32_t sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                            uint32_t flags) override;

  private:
    sp<HostChannel> channel_;
    int32_t objectId_;
};

}  // namespace corvane
