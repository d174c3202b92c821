// A program the benchmark keeps running beside it, its output thrown away.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace bench {

// Started with this process's environment and CPU placement; stopped with SIGTERM and reaped
// when the object goes.
class Background {
  public:
    explicit Background(const std::vector<std::string>& argv);
    ~Background();
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;

    pid_t pid() const { return pid_; }
    bool running();

  private:
    pid_t pid_ = -1;
    bool exited_ = false;
};

}  // namespace bench
