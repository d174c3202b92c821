// ServiceHost: registers a process's objects with the service manager and serves them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "corvane/Export.h"
#include "corvane/RefBase.h"
#include "corvane/ServiceName.h"
#include "corvane/ServiceObject.h"
#include "corvane/String16.h"

namespace corvane {

class HostLoop;

// What one host serves at most. Client processes beyond these are refused their connection;
// those already connected go on being served. The per-uid bounds are for any uid but root's and
// the host's own, and all those uids together get at most three quarters of each total.
inline constexpr size_t kMaxHostClients = 1024;
inline constexpr size_t kMaxHostClientsPerUid = 256;
// Requests being read and answers waiting to be read, across all clients and per uid. A uid at
// its bound is not read from until there is room again.
inline constexpr size_t kMaxHostBufferedBytes = 64u << 20;
inline constexpr size_t kMaxHostBufferedBytesPerUid = 16u << 20;
// The threads that run onTransact: enough for a few slow transactions to leave room for quick
// ones on a small device. 1 runs one transaction at a time, in the order they arrived.
inline constexpr size_t kDefaultHostThreads = 8;
inline constexpr size_t kMaxHostThreads = 256;

class CORVANE_EXPORT ServiceHost {
  public:
    ServiceHost();
    ~ServiceHost();
    ServiceHost(const ServiceHost&) = delete;
    ServiceHost& operator=(const ServiceHost&) = delete;

    // Connects to the service manager; 0 or a negative errno. -EPERM for a manager that runs
    // neither as root nor as the owner of its socket, or whose socket's folders others could
    // change; the host writes why on standard error.
    [[nodiscard]] int32_t connect();
    // Registers object under name, taking the name over from another live process of the same
    // uid (or from any, for root). 0, or -EINVAL for a bad name, -EACCES when the manager's
    // policy does not let this uid register it, -EPERM for a name held by another uid, -ENOSPC
    // past this uid's bound on names, or a transport failure.
    [[nodiscard]] int32_t addService(const String16& name, const sp<ServiceObject>& object);
    // The number of threads the next serve() runs onTransact on, kDefaultHostThreads unless
    // set: 0, or -EINVAL for 0 or more than kMaxHostThreads.
    [[nodiscard]] int32_t setThreadCount(size_t count);
    // Serves transactions until stopFd becomes readable, then returns 0 once the transactions
    // running then have returned; a negative errno only when waiting, or starting its threads,
    // fails. The calling thread reads every connection and answers interface queries; the
    // threads set above run onTransact, of one object on several threads at once. When the service
    // manager goes away the clients already connected go on being served, and every name is
    // registered again as soon as a manager that passes the check of connect() answers at its
    // path. A refused manager, and a name it refuses, are written on standard error once; a
    // refused name is asked for again, at most a second apart.
    [[nodiscard]] int32_t serve(int stopFd);

  private:
    std::unique_ptr<HostLoop> loop_;
    size_t threadCount_ = kDefaultHostThreads;
};

}  // namespace corvane
