// Connections to the service manager that say nothing, as every process on a device holds one.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "corvane/UniqueFd.h"

namespace bench {

// Opened by a forked child, so that the benchmark's own descriptor table stays small. The
// constructor returns once the manager holds them all; the destructor once it let them go.
class IdleConnections {
  public:
    IdleConnections(const std::string& socketPath, pid_t manager, size_t count);
    ~IdleConnections();
    IdleConnections(const IdleConnections&) = delete;
    IdleConnections& operator=(const IdleConnections&) = delete;

  private:
    pid_t manager_;
    size_t managerBefore_;
    pid_t holder_ = -1;
    corvane::UniqueFd release_;
};

}  // namespace bench
