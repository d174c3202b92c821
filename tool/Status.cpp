// Diagnostics for platform statuses.
#include "Status.h"

#include <cerrno>
#include <cstring>

#include "Streams.h"

namespace ostrel {

namespace {

// The kernel's errno values stay below this; anything further down is a service's own number.
constexpr int32_t kMaxErrno = 4095;

}  // namespace

bool isErrno(int32_t status) {
    return status < 0 && status >= -kMaxErrno;
}

std::string statusText(int32_t status) {
    return isErrno(status) ? std::strerror(-status) : std::to_string(status);
}

bool isManagerFailure(int32_t lookupStatus) {
    return lookupStatus != 0 && lookupStatus != -ENOENT && lookupStatus != -EAGAIN;
}

Outcome managerFailed(Console& console, int32_t status) {
    console.err << kDiagnosticPrefix << "Service manager failed: " << statusText(status).c_str()
                << endl;
    return Outcome::kManagerFailure;
}

}  // namespace ostrel
