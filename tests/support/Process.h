// Child processes for end-to-end tests: started with pipes, read with deadlines, never leaked.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

using Clock = std::chrono::steady_clock;
// Only a ceiling for a process that ought to end: a loaded CI machine has run round trips
// thirty times slower than an idle one, so it is set far above what any test needs.
inline constexpr std::chrono::seconds kDefaultWait{60};

struct RunResult {
    int status;  // exit status, or 128 + signal number
    std::string out;
    std::string err;
};

// Prints all three, so that a failing comparison shows what the program did.
std::ostream& operator<<(std::ostream& stream, const RunResult& result);
bool operator==(const RunResult& a, const RunResult& b);

struct SpawnOptions {
    std::vector<std::string> environment = {};  // NAME=VALUE entries added to this process's own
    // Drop to this uid, with no supplementary groups, before exec.
    std::optional<uid_t> uid = {};
    // Resources (RLIMIT_*) limited to a value, soft and hard alike, before exec.
    std::vector<std::pair<int, rlim_t>> limits = {};
    // The gid to go with uid; the number of the uid when not given.
    std::optional<gid_t> gid = {};
};

class Process {
  public:
    Process(const std::vector<std::string>& argv, const SpawnOptions& options = {});
    ~Process();
    Process(Process&& other) noexcept;
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;
    Process& operator=(Process&&) = delete;

    pid_t pid() const { return pid_; }
    // Reads standard output up to the next line end; nullopt at end of output or deadline.
    std::optional<std::string> readLine(std::chrono::milliseconds wait = kDefaultWait);
    // Everything written to standard error so far, without waiting.
    std::string drainError();
    // Sends signal number; a SIGKILL is waited for too, as nothing delays it.
    void signal(int number);
    // The exit status (128 + signal for a killed one), or nullopt when it outlives the wait.
    std::optional<int> wait(std::chrono::milliseconds wait = kDefaultWait);
    bool running();

  private:
    friend RunResult run(const std::vector<std::string>&, const SpawnOptions&,
                         std::chrono::milliseconds);

    pid_t pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string outBuffer_;
    std::optional<int> status_;
};

// Runs a program to its end and returns what it did; a program that outlives the wait is
// killed and reported with status -1.
RunResult run(const std::vector<std::string>& argv, const SpawnOptions& options = {},
              std::chrono::milliseconds wait = kDefaultWait);

}  // namespace testing_support
