// Registering objects with the service manager, and serving their clients on a host loop.
#include "corvane/ServiceHost.h"

#include <cerrno>
#include <memory>
#include <string>
#include <utility>

#include "corvane/ServiceManager.h"
#include "host/HostLoop.h"
#include "transport/Socket.h"
#include "transport/Timeouts.h"

namespace corvane {

ServiceHost::ServiceHost() = default;
ServiceHost::~ServiceHost() = default;

// Asks the manager at the service manager's path for a connection and builds the loop on it;
// -EPERM also puts the refusal on standard error. On any failure loop_ stays as it was, so without
// an earlier success addService and serve keep returning -ENOTCONN.
int32_t ServiceHost::connect() {
    UniqueFd fd;
    std::string refusal;
    if (int32_t status = connectToManager(serviceManagerPath(), &fd, &refusal); status != 0) {
        if (status == -EPERM) {
            reportOnStderr(refusedManager(refusal));
        }
        return status;
    }
    loop_ = std::make_unique<HostLoop>(std::move(fd));
    return 0;
}

int32_t ServiceHost::addService(const String16& name, const sp<ServiceObject>& object) {
    return loop_ == nullptr ? -ENOTCONN : loop_->addService(name, object);
}

// Only counts from 1 through kMaxHostThreads are taken; any other returns -EINVAL and keeps the
// previous count, which serve hands to the loop.
int32_t ServiceHost::setThreadCount(size_t count) {
    if (count == 0 || count > kMaxHostThreads) {
        return -EINVAL;
    }
    threadCount_ = count;
    return 0;
}

int32_t ServiceHost::serve(int stopFd) {
    return loop_ == nullptr ? -ENOTCONN : loop_->serve(stopFd, threadCount_);
}

}  // namespace corvane
