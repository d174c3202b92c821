// The client side of the service manager: finding services by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "corvane/IBinder.h"
#include "corvane/RefBase.h"
#include "corvane/String16.h"
#include "corvane/Vector.h"

namespace corvane {

// A listing longer than this is a manager failure, so that no manager can grow a client without
// bound.
inline constexpr size_t kMaxListedServices = 1u << 20;

class ServiceManager : public RefBase {
  public:
    // 0 with *service set; -ENOENT when no such name is registered (or the name is invalid);
    // -EAGAIN when the name is registered but its process cannot take a connection now; any other
    // negative errno when the request to the manager itself failed (-ECONNRESET, -EPIPE,
    // -ETIMEDOUT, -EBADMSG, ...). After a failure the next request uses a fresh connection.
    virtual int32_t getService(const String16& name, sp<IBinder>* service) = 0;
    // 0 with every name in ascending code-unit order, or a negative errno when the manager failed:
    // connection or wait, a malformed page, a page that does not continue strictly after the
    // previous one, or more than kMaxListedServices (1,048,576) names.
    virtual int32_t listServices(Vector<String16>* names) = 0;
    // Looks up every name and asks each found object for its interface token, keeping many
    // requests in flight on one thread, each bounded by the 10 s request timeout. Calls
    // report(index, token) once per index, in index order, as soon as that index and all before
    // it are known; the token is empty for a name with no object, an object that refuses the
    // query, or one that does not answer in time. 0 when every index was reported, or a negative
    // errno when a request to the manager failed; the indices reported before the failure stay
    // reported and no later one is.
    using TokenReport = std::function<void(size_t index, const String16& token)>;
    virtual int32_t fetchInterfaceTokens(const Vector<String16>& names,
                                         const TokenReport& report) = 0;

    // null unless getService gives 0
    sp<IBinder> lookupService(const String16& name);
    // empty unless listServices gives 0
    Vector<String16> enumerateServices();
};

// The path of the service manager's socket: $CORVANE_SERVICE_MANAGER when set and not empty,
// otherwise /run/corvane/servicemanager.
const char* serviceManagerPath();

// A connection to the service manager, or null when nothing accepts connections at its path.
sp<ServiceManager> defaultServiceManager();

}  // namespace corvane
