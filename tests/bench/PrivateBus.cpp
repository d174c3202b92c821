// Starting the manager and stubs, and knowing when they are ready through the public API.
#include "PrivateBus.h"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>

#include "Failure.h"

namespace bench {

namespace {

constexpr const char* kPathVariable = "CORVANE_SERVICE_MANAGER";
constexpr std::chrono::seconds kStartWait{60};
constexpr useconds_t kPollMicros = 2000;

}  // namespace

// The variable is set before the daemon starts and before the first lookup, so both the library in
// this process and the children find this socket.
PrivateBus::PrivateBus(const std::string& binaries, const std::string& folder)
    : binaries_(binaries), socket_(folder + "/servicemanager") {
    ::setenv(kPathVariable, socket_.c_str(), 1);
    daemon_ = std::make_unique<Background>(
        std::vector<std::string>{binaries_ + "/corvane-servicemanager", "--socket", socket_});
    auto deadline = std::chrono::steady_clock::now() + kStartWait;
    // Polls until the library can reach the manager, failing at once if the daemon has exited or
    // after kStartWait.
    while ((manager_ = corvane::defaultServiceManager()) == nullptr) {
        if (!daemon_->running() || std::chrono::steady_clock::now() > deadline) {
            fail("the service manager did not start", EIO);
        }
        ::usleep(kPollMicros);
    }
}

std::vector<std::string> PrivateBus::environment() const {
    return {std::string(kPathVariable) + "=" + socket_};
}

// Reads and then raises only the soft limit, never the hard one. With cur 1024 and max 4096, count
// 2048 sets cur to 2048, count 16384 fails with EMFILE, and count 512 changes nothing.
void PrivateBus::allowManagerDescriptors(rlim_t count) {
    rlimit limit{};
    if (::prlimit(managerPid(), RLIMIT_NOFILE, nullptr, &limit) < 0) {
        fail("reading the service manager's descriptor limit");
    }
    if (limit.rlim_cur >= count) {
        return;
    }
    if (limit.rlim_max < count) {
        fail("the service manager may hold only " + std::to_string(limit.rlim_max) +
                 " descriptors, not " + std::to_string(count),
             EMFILE);
    }
    limit.rlim_cur = count;
    if (::prlimit(managerPid(), RLIMIT_NOFILE, &limit, nullptr) < 0) {
        fail("raising the service manager's descriptor limit");
    }
}

std::unique_ptr<Background> PrivateBus::stub(const std::vector<std::string>& options,
                                             const std::vector<std::string>& names) {
    // A stub finds its manager through the environment it inherits, and the benchmark may run
    // more than one bus.
    ::setenv(kPathVariable, socket_.c_str(), 1);
    std::vector<std::string> argv{binaries_ + "/corvane-stub"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), names.begin(), names.end());
    auto stub = std::make_unique<Background>(argv);
    // names must not be empty; the wait keys on its last entry.
    corvane::String16 last(names.back().c_str(), names.back().size());
    auto deadline = std::chrono::steady_clock::now() + kStartWait;
    // Polls the manager until the last name resolves, failing early if the stub exits or after
    // kStartWait.
    while (manager_->lookupService(last) == nullptr) {
        if (!stub->running() || std::chrono::steady_clock::now() > deadline) {
            fail("a stub did not start", EIO);
        }
        ::usleep(kPollMicros);
    }
    return stub;
}

}  // namespace bench
