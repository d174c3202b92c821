/*
 * Blocks the given signals and delivers them through a non-blocking, close-on-exec signalfd
 * instead; drainSignals reads that descriptor until no whole record is left.
 */
#include "corvane/Signals.h"

#include <signal.h>
#include <sys/signalfd.h>

namespace corvane {

UniqueFd watchSignals(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : signals) {
        sigaddset(&set, signal);
    }
    if (::sigprocmask(SIG_BLOCK, &set, nullptr) != 0) {
        return UniqueFd();
    }
    return UniqueFd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
}

void drainSignals(int fd) {
    signalfd_siginfo info;
    while (::read(fd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
    }
}

}  // namespace corvane
