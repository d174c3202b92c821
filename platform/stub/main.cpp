// corvane-stub: registers names whose objects echo every transaction, for trying clients out.
#include <signal.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "Options.h"
#include "StubObject.h"
#include "corvane/ServiceHost.h"
#include "corvane/ServiceManager.h"
#include "corvane/Signals.h"
#include "corvane/String16.h"
#include "corvane/TextOutput.h"
#include "corvane/UniqueFd.h"

namespace {

using namespace corvane;
using namespace stub;

constexpr const char* kProgram = "corvane-stub";
constexpr const char* kUsage =
    "usage: corvane-stub [--token TEXT | --no-token] [--status N] [--delay MS]\n"
    "                    [--delay-codes CODE,...] [--defer | --drop-reply] [--hang]\n"
    "                    [--exit-on-call] [--show-caller] [--threads N] [--] NAME...\n"
    "       corvane-stub --help | --version\n";
// Built by joining string literals, so it needs no formatting at run time.
constexpr const char* kVersionLine = "corvane-stub " CORVANE_VERSION "\n";
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// Every error line carries the program name and goes to aerr.
void report(const std::string& message) {
    std::string line = std::string(kProgram) + ": " + message + "\n";
    aerr.emit(line.data(), line.size());
}

// Flushed on each call, so usage and version text appear before main returns.
void print(TextOutput& stream, const char* text) {
    stream.emit(text, std::strlen(text));
    stream.flush();
}

}  // namespace

int main(int argc, char** argv) {
    Behaviour behaviour;
    std::vector<std::string> names;
    std::string error;
    // Only kServe goes on; help and version exit 0, and a usage error exits 2 after printing the
    // error and the usage.
    switch (parseArguments(argc, argv, &behaviour, &names, &error)) {
        case Parsed::kHelp:
            print(aout, kUsage);
            return kExitSuccess;
        case Parsed::kVersion:
            print(aout, kVersionLine);
            return kExitSuccess;
        case Parsed::kUsageError:
            report(error);
            print(aerr, kUsage);
            return kExitUsage;
        case Parsed::kServe:
            break;
    }

    ::signal(SIGPIPE, SIG_IGN);
    // Taken before connecting or registering, so a SIGTERM or SIGINT that comes early waits on
    // this descriptor for serve.
    UniqueFd stop = watchSignals({SIGTERM, SIGINT});
    if (!stop) {
        report(std::string("cannot watch for signals: ") + std::strerror(errno));
        return kExitFailure;
    }

    ServiceHost host;
    // Failures come back as negative errno values, hence -status for strerror here and below.
    if (int32_t status = host.connect(); status != 0) {
        report(std::string("cannot reach the service manager at ") + serviceManagerPath() + ": " +
               std::strerror(-status));
        return kExitFailure;
    }
    for (const std::string& name : names) {
        // Every object holds behaviour by reference. It is main's local, so it outlives them all.
        sp<ServiceObject> object = makeStrong<StubObject>(name, behaviour);
        int32_t status = host.addService(String16(name.c_str(), name.size()), object);
        // The first refused name ends the process with status 1; later names are not tried.
        if (status != 0) {
            report("cannot register " + name + ": " + std::strerror(-status));
            return kExitFailure;
        }
    }
    if (int32_t status = host.setThreadCount(behaviour.threads); status != 0) {
        report(std::string("cannot serve on ") + std::to_string(behaviour.threads) +
               " threads: " + std::strerror(-status));
        return kExitFailure;
    }
    // Printed only once every name is registered and the threads are set, so a caller that waits
    // for it can look the names up.
    aout.emit("ready\n", 6);
    aout.flush();

    // Returns 0 when stopped, which the process turns into exit status 0.
    if (int32_t status = host.serve(stop.get()); status != 0) {
        report(std::string("cannot wait for clients: ") + std::strerror(-status));
        return kExitFailure;
    }
    return kExitSuccess;
}
