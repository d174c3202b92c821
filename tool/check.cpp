// `ostrel check SERVICE`: whether the name is registered, whatever its process is doing.
#include "check.h"

#include <cerrno>

#include "Status.h"
#include "Streams.h"
#include "corvane/String16.h"

namespace ostrel {

using namespace corvane;

Outcome runCheck(ServiceManager& serviceManager, Console& console, int argc, char** argv,
                 int* cursor) {
    ++*cursor;
    if (*cursor >= argc) {
        console.err << kDiagnosticPrefix << "No service specified for check" << endl;
        return Outcome::kUsageError;
    }
    const char* name = argv[*cursor];
    sp<IBinder> service;
    int32_t status = serviceManager.getService(String16(name), &service);
    if (isManagerFailure(status)) {
        return managerFailed(console, status);
    }
    // A name whose process cannot take a connection now is registered all the same.
    console.out << "Service " << name << (status != -ENOENT ? ": found" : ": not found") << endl;
    return Outcome::kSuccess;
}

}  // namespace ostrel
