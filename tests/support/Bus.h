// A private bus for one test: a service manager on a socket in a fresh folder, stub services,
// and runs of the ostrel binary against it. Everything it started is stopped when it goes.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Process.h"
#include "Shared.h"
#include "corvane/ServiceManager.h"
#include "transport/Timeouts.h"

namespace testing_support {

inline constexpr const char* kOstrel = OSTREL_BINARY;
inline constexpr const char* kServiceManager = SERVICEMANAGER_BINARY;
inline constexpr const char* kStub = STUB_BINARY;
inline constexpr const char* kAttacker = ATTACKER_BINARY;
// How long a call or a listing waits for a service that never answers, how long one host may
// hold a listing up, and how long a whole listing may take: the platform's bounds, shortened so
// that tests do not wait out the real ones. Every bus sets them for the test's process and all
// it starts. They grow with the sanitizers' slowdown.
inline constexpr std::chrono::seconds kRequestTimeout{2 * kSlowdown};
inline constexpr std::chrono::seconds kHostWait{6 * kSlowdown};
inline constexpr std::chrono::seconds kListingTimeout{20 * kSlowdown};

inline constexpr const char* kUsage =
    "Usage: ostrel [-h|-?]\n"
    "       ostrel list\n"
    "       ostrel check SERVICE\n"
    "       ostrel call SERVICE CODE [i32 INT | s16 STR] ...\n"
    "Options:\n"
    "   i32: Write the integer INT into the send parcel.\n"
    "   s16: Write the UTF-16 string STR into the send parcel.\n";

class Bus {
  public:
    // requestTimeout: for tests whose services are meant to take long.
    explicit Bus(std::chrono::milliseconds requestTimeout = kRequestTimeout);
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    const std::string& folder() const { return folder_; }
    const std::string& socketPath() const { return socketPath_; }
    // Makes this bus the one that defaultServiceManager() finds in the test's own process.
    void makeDefault() const;
    SpawnOptions options() const;

    // Starts a service manager with extra arguments and waits for its ready line; false when
    // none came.
    bool startServiceManager(const std::vector<std::string>& extraArgs = {},
                             const SpawnOptions& spawn = {});
    Process& serviceManager() { return *serviceManager_; }
    // Stops it with signal and waits; its exit status.
    std::optional<int> stopServiceManager(int signal);

    // Starts corvane-stub with args and waits for its ready line; null when none came.
    Process* startStub(const std::vector<std::string>& args);
    // Starts corvane-stub without waiting.
    Process& spawnStub(const std::vector<std::string>& args, const SpawnOptions& extra = {});

    RunResult ostrel(const std::vector<std::string>& args);

  private:
    std::string folder_;
    std::string socketPath_;
    std::unique_ptr<Process> serviceManager_;
    std::vector<std::unique_ptr<Process>> stubs_;
};

// A test that is itself a client through the library: a bus, made the default for the test's
// process, and a connection to its manager.
class LibraryClient : public ::testing::Test {
  protected:
    explicit LibraryClient(std::chrono::milliseconds requestTimeout = kRequestTimeout)
        : bus(requestTimeout) {}
    void SetUp() override {
        bus.makeDefault();
        manager = corvane::defaultServiceManager();
        ASSERT_NE(manager, nullptr);
    }

    Bus bus;
    corvane::sp<corvane::ServiceManager> manager;
};

// The lines of `ostrel list` for names served by stubs with the default token, in order.
std::string listing(const std::vector<std::pair<std::string, std::string>>& namesAndTokens);

}  // namespace testing_support
