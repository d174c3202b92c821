// The client side of the service manager: finding services by name.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "corvane/Export.h"
#include "corvane/IBinder.h"
#include "corvane/RefBase.h"
#include "corvane/String16.h"
#include "corvane/Vector.h"

namespace corvane {

// The most names a listing takes; a manager that offers more is taken to be broken.
inline constexpr size_t kMaxListedServices = 1u << 20;

class CORVANE_EXPORT ServiceManager : public RefBase {
  public:
    // 0 with *service set; -ENOENT when no such name is registered (or the name is invalid);
    // -EAGAIN when the name is registered but its process cannot take a connection now. Any
    // other negative errno means the request to the manager itself failed (-ECONNRESET, -EPIPE,
    // -ETIMEDOUT, -EBADMSG, ...). After a failure the next request uses a fresh connection.
    [[nodiscard]] virtual int32_t getService(const String16& name, sp<IBinder>* service) = 0;

    // 0 with every registered name in ascending order of code units, or a negative errno when
    // the manager failed: its connection or wait, a malformed page, a page that does not go on
    // strictly after the one before, more than kMaxListedServices names, or pages that do not
    // all come within the listing bound (-ETIMEDOUT); -ENOBUFS for names that would take more
    // than 32 MiB of this process.
    [[nodiscard]] virtual int32_t listServices(Vector<String16>* names) = 0;

    // more: whether the next index follows at once; false when the listing is about to wait
    // or is done, which is when a caller that buffers its output should write it out.
    using TokenReport = std::function<void(size_t index, const String16& token, bool more)>;
    // Looks up every name and asks each object found for its interface token, keeping many
    // requests in flight on the calling thread, each bounded by the request timeout, and all
    // of them by the listing bound counted from started (the time report takes aside). Calls
    // report once per index, in index order, as soon as that index and every one before it
    // are known; the token is empty for a name with no object, an object that refuses the
    // query and one that does not answer in time, the listing bound included. 0 once every
    // index was reported, or a negative errno when a request to the manager failed: the
    // indices reported before stay reported and no later one is.
    [[nodiscard]] virtual int32_t fetchInterfaceTokens(
        const Vector<String16>& names, std::chrono::steady_clock::time_point started,
        const TokenReport& report) = 0;

    // The object registered under name, or null when getService does not give one.
    sp<IBinder> lookupService(const String16& name);
    // Every registered name in ascending order of code units; empty when the manager fails.
    Vector<String16> enumerateServices();
};

// The path of the service manager's socket: $CORVANE_SERVICE_MANAGER when set and not empty,
// otherwise /run/corvane/servicemanager.
CORVANE_EXPORT const char* serviceManagerPath();

// A connection to the service manager, or null when nothing accepts connections at its path.
CORVANE_EXPORT sp<ServiceManager> defaultServiceManager();

}  // namespace corvane
