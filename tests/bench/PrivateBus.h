// A service manager of the benchmark's own, on a socket in its folder, and the stubs it serves.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "Background.h"
#include "corvane/ServiceManager.h"

namespace bench {

class PrivateBus {
  public:
    // Starts the manager and points this process's platform library at it.
    PrivateBus(const std::string& binaries, const std::string& folder);

    pid_t managerPid() const { return daemon_->pid(); }
    const std::string& socketPath() const { return socket_; }
    // NAME=VALUE words that point a launched program at this bus.
    std::vector<std::string> environment() const;
    corvane::ServiceManager& manager() const { return *manager_; }

    // Lets the manager hold at least count descriptors.
    void allowManagerDescriptors(rlim_t count);
    // corvane-stub with options, then names, on this bus; returns once the last name can be
    // looked up, which the stub registers last.
    std::unique_ptr<Background> stub(const std::vector<std::string>& options,
                                     const std::vector<std::string>& names);

  private:
    std::string binaries_;
    std::string socket_;
    std::unique_ptr<Background> daemon_;
    corvane::sp<corvane::ServiceManager> manager_;
};

}  // namespace bench
