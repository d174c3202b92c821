// ServiceHost: registers a process's objects with the service manager and serves them.
#pragma once

#include <cstdint>
#include <memory>

#include "corvane/RefBase.h"
#include "corvane/ServiceObject.h"
#include "corvane/String16.h"

namespace corvane {

class HostLoop;

// Names are 1 to 255 UTF-16 code units, none below 0x20 and none 0x7F.
inline constexpr size_t kMaxServiceNameLength = 255;
bool isValidServiceName(const String16& name);

class ServiceHost {
  public:
    ServiceHost();
    ~ServiceHost();
    ServiceHost(const ServiceHost&) = delete;
    ServiceHost& operator=(const ServiceHost&) = delete;

    // Connects to the service manager; 0 or a negative errno.
    [[nodiscard]] int32_t connect();
    // Registers object under name, taking the name over from another live process of the same
    // uid (or from any, for root). 0, or -EINVAL for a bad name, -EPERM for a name held by
    // another uid, -ENOSPC past the per-connection limit, or a transport failure.
    [[nodiscard]] int32_t addService(const String16& name, const sp<ServiceObject>& object);
    // Serves transactions until stopFd becomes readable (returns 0) or the service manager
    // goes away (returns -ECONNRESET).
    [[nodiscard]] int32_t serve(int stopFd);

  private:
    std::unique_ptr<HostLoop> loop_;
};

}  // namespace corvane
