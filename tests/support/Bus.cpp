// Starting and stopping a private bus.
#include "Bus.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace testing_support {

namespace {

constexpr mode_t kReachableByAll = 0755;
constexpr const char* kServiceManagerVariable = "CORVANE_SERVICE_MANAGER";

long long milliseconds(std::chrono::milliseconds bound) {
    return bound.count();
}
// Far above what stopping takes, since a loaded machine may give a process a fraction of a CPU.
constexpr std::chrono::seconds kStopWait{30};

// A process still running at the end must stop cleanly when asked: a sanitizer report or a
// crash on the way out shows up here as a failure of the test that started it.
void stopAndCheck(Process& process, const char* what) {
    if (!process.running()) {
        return;
    }
    process.signal(SIGTERM);
    std::optional<int> status = process.wait(kStopWait);
    if (status != 0) {
        ADD_FAILURE() << what << " did not stop cleanly (status "
                      << (status ? std::to_string(*status) : "none") << ")\n"
                      << process.drainError();
    }
}

}  // namespace

Bus::Bus(std::chrono::milliseconds requestTimeout) {
    ::setenv(corvane::kRequestTimeoutVariable, std::to_string(milliseconds(requestTimeout)).c_str(),
             1);
    ::setenv(corvane::kHostWaitVariable, std::to_string(milliseconds(kHostWait)).c_str(), 1);
    ::setenv(corvane::kListingTimeoutVariable,
             std::to_string(milliseconds(kListingTimeout)).c_str(), 1);
    char pattern[] = "/tmp/ostrel-test-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    folder_ = pattern;
    // Tests that drop to another uid must still reach the socket.
    ::chmod(folder_.c_str(), kReachableByAll);
    socketPath_ = folder_ + "/servicemanager";
    if (!startServiceManager()) {
        serviceManager_.reset();
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
        throw std::runtime_error("the service manager did not start");
    }
}

void Bus::makeDefault() const {
    ::setenv(kServiceManagerVariable, socketPath_.c_str(), 1);
}

Bus::~Bus() {
    for (auto& stub : stubs_) {
        stopAndCheck(*stub, "corvane-stub");
    }
    stubs_.clear();
    if (serviceManager_) {
        stopAndCheck(*serviceManager_, "corvane-servicemanager");
    }
    serviceManager_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

SpawnOptions Bus::options() const {
    return SpawnOptions{{std::string(kServiceManagerVariable) + "=" + socketPath_}, std::nullopt};
}

bool Bus::startServiceManager(const std::vector<std::string>& extraArgs,
                              const SpawnOptions& spawn) {
    std::vector<std::string> argv{kServiceManager, "--socket", socketPath_};
    argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
    serviceManager_ = std::make_unique<Process>(argv, spawn);
    return serviceManager_->readLine() == "ready";
}

std::optional<int> Bus::stopServiceManager(int signal) {
    serviceManager_->signal(signal);
    return serviceManager_->wait();
}

Process* Bus::startStub(const std::vector<std::string>& args) {
    Process& stub = spawnStub(args);
    return stub.readLine() == "ready" ? &stub : nullptr;
}

Process& Bus::spawnStub(const std::vector<std::string>& args, const SpawnOptions& extra) {
    std::vector<std::string> argv{kStub};
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnOptions spawn = options();
    spawn.environment.insert(spawn.environment.end(), extra.environment.begin(),
                             extra.environment.end());
    spawn.uid = extra.uid;
    spawn.limits = extra.limits;
    spawn.gid = extra.gid;
    stubs_.push_back(std::make_unique<Process>(argv, spawn));
    return *stubs_.back();
}

RunResult Bus::ostrel(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kOstrel};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, options());
}

std::string listing(const std::vector<std::pair<std::string, std::string>>& namesAndTokens) {
    std::string text = "Found " + std::to_string(namesAndTokens.size()) + " services:\n";
    for (size_t i = 0; i < namesAndTokens.size(); ++i) {
        text += std::to_string(i) + "\t" + namesAndTokens[i].first + ": [" +
                namesAndTokens[i].second + "]\n";
    }
    return text;
}

}  // namespace testing_support
