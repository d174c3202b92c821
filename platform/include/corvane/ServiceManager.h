// The client side of the service manager: finding services by name.
#pragma once

#include "corvane/IBinder.h"
#include "corvane/RefBase.h"
#include "corvane/String16.h"
#include "corvane/Vector.h"

namespace corvane {

class ServiceManager : public RefBase {
  public:
    // The object registered under name, or null when there is none or the manager does not
    // answer within 10 seconds.
    virtual sp<IBinder> lookupService(const String16& name) = 0;
    // Every registered name in ascending order of code units; empty when the manager fails.
    virtual Vector<String16> enumerateServices() = 0;
};

// The path of the service manager's socket: $CORVANE_SERVICE_MANAGER when set and not empty,
// otherwise /run/corvane/servicemanager.
const char* serviceManagerPath();

// A connection to the service manager, or null when nothing accepts connections at its path.
sp<ServiceManager> defaultServiceManager();

}  // namespace corvane
