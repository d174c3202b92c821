// ostrel: lists, checks and calls the services registered with the service manager.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "Outcome.h"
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
constexpr int kExitNoServiceManager = 20;

// '+' keeps glibc's getopt from moving options that follow the command word.
constexpr const char* kOptions = "+h?";

constexpr const char* kUsage =
    "Usage: ostrel [-h|-?]\n"
    "       ostrel list\n"
    "       ostrel check SERVICE\n"
    "       ostrel call SERVICE CODE [i32 INT | s16 STR] ...\n"
    "Options:\n"
    "   i32: Write the integer INT into the send parcel.\n"
    "   s16: Write the UTF-16 string STR into the send parcel.\n";

struct DriverState {
    int cursor = 1;
    bool showUsage = false;
    int exitStatus = kExitSuccess;
};

Outcome runCheck(ServiceManager& serviceManager, int argc, char** argv, int* cursor) {
    ++*cursor;
    if (*cursor >= argc) {
        aerr << kDiagnosticPrefix << "No service specified for check" << endl;
        return Outcome::kUsageError;
    }
    const char* name = argv[*cursor];
    sp<IBinder> service = serviceManager.lookupService(String16(name));
    aout << "Service " << name << (service != nullptr ? ": found" : ": not found") << endl;
    return Outcome::kSuccess;
}

void apply(Outcome outcome, DriverState& state) {
    if (outcome == Outcome::kUsageError) {
        state.showUsage = true;
    }
    if (outcome != Outcome::kSuccess) {
        state.exitStatus = kExitUsageError;
    }
}

// Reads the options; false when one of them was not recognised.
bool parseOptions(int argc, char** argv, DriverState& state) {
    bool allRecognised = true;
    for (;;) {
        // getopt returns '?' both for "-?" and for an unknown option; only the latter sets optopt.
        optopt = 0;
        int option = getopt(argc, argv, kOptions);
        if (option == -1) {
            break;
        }
        if (option == '?' && optopt != 0) {
            allRecognised = false;
        }
        state.showUsage = true;
    }
    state.cursor = optind;
    return allRecognised;
}

}  // namespace

}  // namespace ostrel

int main(int argc, char** argv) {
    using namespace ostrel;

    sp<ServiceManager> serviceManager = defaultServiceManager();
    std::fflush(stdout);
    if (serviceManager == nullptr) {
        aerr << kDiagnosticPrefix << "Unable to get default service manager!" << endl;
        return kExitNoServiceManager;
    }

    DriverState state;
    if (!parseOptions(argc, argv, state)) {
        state.exitStatus = kExitUsageError;
    }
    if (state.cursor >= argc || state.showUsage) {
        state.showUsage = true;
    } else {
        const char* command = argv[state.cursor];
        if (std::strcmp(command, "check") == 0) {
            apply(runCheck(*serviceManager, argc, argv, &state.cursor), state);
        } else if (std::strcmp(command, "list") == 0) {
            runList(*serviceManager);
        } else if (std::strcmp(command, "call") == 0) {
            apply(runCall(*serviceManager, argc, argv, &state.cursor), state);
        } else {
            aerr << kDiagnosticPrefix << "Unknown command " << command << endl;
            apply(Outcome::kUsageError, state);
        }
    }
    if (state.showUsage) {
        aout << kUsage;
    }
    serviceManager = nullptr;
    return state.exitStatus;
}
