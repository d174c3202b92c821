// Runs programs to their end from a small process forked before the benchmark grows.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "corvane/UniqueFd.h"

namespace bench {

// Linux counts the memory of the process a program is started from in that program's peak, so
// starting programs from the benchmark itself would report its parcels as theirs.
class Launcher {
  public:
    struct Outcome {
        double seconds;  // from fork to reaping, which is what a shell pays
        long peakKiB;
        int status;  // exit status, or -1 when it could not start or was killed by a signal
    };

    Launcher();
    ~Launcher();
    Launcher(const Launcher&) = delete;
    Launcher& operator=(const Launcher&) = delete;

    // Runs argv[0] with argv, its output thrown away; leading NAME=VALUE words are added to its
    // environment.
    Outcome run(const std::vector<std::string>& argv);

  private:
    pid_t pid_ = -1;
    corvane::UniqueFd request_;
    corvane::UniqueFd reply_;
};

}  // namespace bench
