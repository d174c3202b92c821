// Clients in processes of their own that call one service at once, as separate programs on a
// device do: the benchmark's own connection is never shared with them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "corvane/UniqueFd.h"

namespace bench {

// The flag that makes corvane-bench a calling client: --calls NAME CODE COUNT.
inline constexpr const char* kCallsFlag = "--calls";
// COUNT for a client that calls until it is stopped.
inline constexpr long kCallForever = 0;

// The client's side: looks NAME up, says so on standard output, waits for a byte on standard
// input, then makes COUNT small calls of CODE. Its exit status.
int runCallingClient(int argc, char** argv);

// One calling client, started by the benchmark and stopped when the object goes.
class CallingClient {
  public:
    CallingClient(const std::string& self, const std::string& name, uint32_t code, long count);
    ~CallingClient();
    CallingClient(const CallingClient&) = delete;
    CallingClient& operator=(const CallingClient&) = delete;

    // Waits until it has looked its service up.
    void awaitReady();
    // Lets it call.
    void go();
    // Waits for it to end; fails the benchmark unless every call succeeded.
    void finish();

  private:
    pid_t pid_ = -1;
    corvane::UniqueFd go_;
    corvane::UniqueFd ready_;
};

// Small calls per second that clients processes, calling at once, get from name in all.
double callsPerSecond(const std::string& self, const std::string& name, uint32_t code, int clients,
                      long callsEach);

}  // namespace bench
