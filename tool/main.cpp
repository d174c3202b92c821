// ostrel: lists, checks and calls the services registered with the service manager.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "Outcome.h"
#include "Status.h"
#include "Streams.h"
#include "call.h"
#include "corvane/ServiceManager.h"
#include "corvane/String16.h"
#include "list.h"

namespace ostrel {

using namespace corvane;

namespace {

constexpr int kExitSuccess = 0;
constexpr int kExitUsageError = 10;
constexpr int kExitServiceManagerFailure = 20;

// '+' keeps glibc's getopt from moving options that follow the command word.
constexpr const char* kOptions = "+h?";
constexpr const char* kLongOptionPrefix = "--";
constexpr size_t kLongOptionPrefixLength = 2;
constexpr const char* kHelpOption = "--help";
constexpr const char* kVersionOption = "--version";

constexpr const char* kVersionLine = "ostrel " OSTREL_VERSION "\n";

constexpr const char* kUsage =
    "Usage: ostrel [-h|-?]\n"
    "       ostrel list\n"
    "       ostrel check SERVICE\n"
    "       ostrel call SERVICE CODE [i32 INT | s16 STR] ...\n"
    "Options:\n"
    "   i32: Write the integer INT into the send parcel.\n"
    "   s16: Write the UTF-16 string STR into the send parcel.\n";

constexpr int kStandardDescriptors = 3;
constexpr const char* kNullDevice = "/dev/null";

struct DriverState {
    int cursor = 1;
    bool showUsage = false;
    bool showVersion = false;
    bool badOption = false;
    int exitStatus = kExitSuccess;
};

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

Outcome runCheck(ServiceManager& serviceManager, int argc, char** argv, int* cursor) {
    ++*cursor;
    if (*cursor >= argc) {
        aerr << kDiagnosticPrefix << "No service specified for check" << endl;
        return Outcome::kUsageError;
    }
    const char* name = argv[*cursor];
    sp<IBinder> service;
    int32_t status = serviceManager.getService(String16(name), &service);
    if (isManagerFailure(status)) {
        return managerFailed(status);
    }
    // A name whose process cannot take a connection now is registered all the same.
    aout << "Service " << name << (status != -ENOENT ? ": found" : ": not found") << endl;
    return Outcome::kSuccess;
}

void apply(Outcome outcome, DriverState& state) {
    switch (outcome) {
        case Outcome::kSuccess:
            break;
        case Outcome::kUsageError:
            state.showUsage = true;
            state.exitStatus = kExitUsageError;
            break;
        case Outcome::kFailure:
            state.exitStatus = kExitUsageError;
            break;
        case Outcome::kManagerFailure:
            state.exitStatus = kExitServiceManagerFailure;
            break;
    }
}

bool isLongOption(const char* word) {
    return std::strncmp(word, kLongOptionPrefix, kLongOptionPrefixLength) == 0 &&
           word[kLongOptionPrefixLength] != '\0';
}

void takeLongOption(const char* word, DriverState& state) {
    if (std::strcmp(word, kHelpOption) == 0) {
        state.showUsage = true;
    } else if (std::strcmp(word, kVersionOption) == 0) {
        state.showVersion = true;
    } else {
        aerr << kDiagnosticPrefix << "unknown option " << word << endl;
        state.badOption = true;
        state.showUsage = true;
    }
}

void parseOptions(int argc, char** argv, DriverState& state) {
    for (;;) {
        // Long options are matched whole before getopt sees them: getopt alone would read
        // "--help" as a cluster of the letters -, h, e, l and p.
        if (optind < argc && isLongOption(argv[optind])) {
            takeLongOption(argv[optind++], state);
            continue;
        }
        // getopt returns '?' both for "-?" and for an unknown option; only the latter sets optopt.
        optopt = 0;
        int option = getopt(argc, argv, kOptions);
        if (option == -1) {
            break;
        }
        if (option == '?' && optopt != 0) {
            state.badOption = true;
        }
        state.showUsage = true;
    }
    state.cursor = optind;
}

void runCommand(ServiceManager& serviceManager, int argc, char** argv, DriverState& state) {
    const char* command = argv[state.cursor];
    if (std::strcmp(command, "check") == 0) {
        apply(runCheck(serviceManager, argc, argv, &state.cursor), state);
    } else if (std::strcmp(command, "list") == 0) {
        apply(runList(serviceManager), state);
    } else if (std::strcmp(command, "call") == 0) {
        apply(runCall(serviceManager, argc, argv, &state.cursor), state);
    } else {
        aerr << kDiagnosticPrefix << "Unknown command " << command << endl;
        apply(Outcome::kUsageError, state);
    }
}

// Output lost on the way is a failure, whatever the command did.
void checkOutput(DriverState& state) {
    aout.flush();
    if (int error = aout.writeError(); error != 0) {
        aerr << kDiagnosticPrefix << "write error: " << std::strerror(error) << endl;
        if (state.exitStatus != kExitServiceManagerFailure) {
            state.exitStatus = kExitUsageError;
        }
    }
}

}  // namespace

}  // namespace ostrel

int main(int argc, char** argv) {
    using namespace ostrel;

    if (int error = fillClosedStandardDescriptors(); error != 0) {
        aerr << kDiagnosticPrefix << "cannot open " << kNullDevice << ": " << std::strerror(error)
             << endl;
        return kExitUsageError;
    }
    sp<ServiceManager> serviceManager = defaultServiceManager();
    std::fflush(stdout);
    if (serviceManager == nullptr) {
        aerr << kDiagnosticPrefix << "Unable to get default service manager!" << endl;
        return kExitServiceManagerFailure;
    }

    DriverState state;
    parseOptions(argc, argv, state);
    if (state.badOption) {
        state.exitStatus = kExitUsageError;
    } else if (state.showVersion) {
        aout << kVersionLine;
    } else if (state.cursor >= argc || state.showUsage) {
        state.showUsage = true;
    } else {
        runCommand(*serviceManager, argc, argv, state);
    }
    if (state.showUsage) {
        aout << kUsage;
    }
    checkOutput(state);
    serviceManager = nullptr;
    return state.exitStatus;
}
