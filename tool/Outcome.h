// How a command ended; the driver alone turns this into the exit status.
#pragma once

namespace ostrel {

enum class Outcome {
    kSuccess,         // the exit status stays as it is
    kUsageError,      // status 10, and the usage text follows
    kFailure,         // status 10, without the usage text
    kManagerFailure,  // status 20: a request to the service manager failed
};

}  // namespace ostrel
