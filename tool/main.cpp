// ostrel: lists, checks and calls the services registered with the service manager.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Driver.h"
#include "Streams.h"
#include "corvane/ServiceManager.h"

namespace ostrel {
namespace {

constexpr int kStandardDescriptors = 3;
constexpr const char* kNullDevice = "/dev/null";

// Opens /dev/null on each of the descriptors 0-2 that is closed, so that no socket the tool opens
// later can take a standard stream's number and receive its output. Read-only, so that writing
// to a standard stream that was closed still fails with EBADF. They stay open for the process's
// life. 0, or the errno of the open that failed.
int fillClosedStandardDescriptors() {
    for (int fd = 0; fd < kStandardDescriptors; ++fd) {
        // open takes the lowest free number, which is fd since every one below it is open.
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF && ::open(kNullDevice, O_RDONLY) < 0) {
            return errno;
        }
    }
    return 0;
}

}  // namespace
}  // namespace ostrel

int main(int argc, char** argv) {
    using namespace ostrel;

    if (int error = fillClosedStandardDescriptors(); error != 0) {
        corvane::aerr << kDiagnosticPrefix << "cannot open " << kNullDevice << ": "
                      << std::strerror(error) << endl;
        return kExitUsageError;
    }
    corvane::sp<corvane::ServiceManager> serviceManager = corvane::defaultServiceManager();
    std::fflush(stdout);
    if (serviceManager == nullptr) {
        corvane::aerr << kDiagnosticPrefix << "Unable to get default service manager!" << endl;
        return kExitServiceManagerFailure;
    }
    Console console{corvane::aout, corvane::aerr};
    int exitStatus = runOstrel(argc, argv, *serviceManager, console);
    serviceManager = nullptr;
    return exitStatus;
}
