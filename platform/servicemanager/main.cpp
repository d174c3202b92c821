// corvane-servicemanager: the daemon that services register with and clients find them through.
#include <signal.h>
#include <sys/resource.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Daemon.h"
#include "Holders.h"
#include "Policy.h"
#include "SocketFile.h"
#include "corvane/ServiceManager.h"
#include "corvane/Signals.h"
#include "corvane/UniqueFd.h"
#include "transport/FolderChain.h"

namespace {

using corvane::Policy;
using corvane::UniqueFd;

constexpr const char* kProgram = "corvane-servicemanager";
constexpr const char* kVersion = CORVANE_VERSION;
constexpr const char* kUsage =
    "usage: corvane-servicemanager [--socket PATH] [--policy FILE]\n"
    "       corvane-servicemanager --help | --version\n";
constexpr const char* kOptionsHelp =
    "Options:\n"
    "  --socket PATH  listen at PATH (default: $CORVANE_SERVICE_MANAGER, else\n"
    "                 /run/corvane/servicemanager)\n"
    "  --policy FILE  let uids other than root register only the names FILE allows;\n"
    "                 SIGHUP reads FILE again\n"
    "  -h, --help     print this help and exit\n"
    "  --version      print the version and exit\n";
// The only folder the manager creates when it is missing: that of its default socket path.
constexpr std::string_view kDefaultFolder = "/run/corvane";
constexpr uid_t kRootUid = 0;
// Beside the socket: who held which name, as of the stop or at most kRecordIntervalMs before.
constexpr const char* kHoldersSuffix = ".holders";
// Long enough for every host to find the new manager: they retry at least every 250 ms.
constexpr std::chrono::seconds kHeldNamesWindow{2};
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

struct Options {
    std::string socketPath = corvane::serviceManagerPath();
    std::optional<std::string> policyPath;
};

void report(const std::string& message) {
    std::string line = std::string(kProgram) + ": " + message + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

int fail(const std::string& message) {
    report(message);
    return kExitFailure;
}

int usageError(const std::string& message) {
    report(message);
    std::fputs(kUsage, stderr);
    return kExitUsage;
}

// Descriptors bound how many peers the daemon can hold, so take all the system allows.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// What the last record said, kept for a short while after the start.
struct KeptNames {
    corvane::HeldNames names;
    std::chrono::steady_clock::time_point until;

    // The names still kept now; none once the window has closed.
    const corvane::HeldNames& now() const {
        static const corvane::HeldNames kNone;
        return std::chrono::steady_clock::now() < until ? names : kNone;
    }
};

// For a short while after the start, a name its record says a uid held goes back to that uid,
// not to whoever asks first; after that, and for every other name, the policy decides.
void checkRegistrations(corvane::Daemon& daemon, const std::optional<Policy>& policy,
                        const KeptNames& kept) {
    daemon.setRegistrationCheck(
        [&policy, &kept](uid_t uid, gid_t gid, const corvane::String16& name) {
            if (uid != kRootUid) {
                const corvane::HeldNames& held = kept.now();
                auto holder = held.find(name);
                if (holder != held.end() && holder->second != uid) {
                    return false;
                }
            }
            return !policy || policy->allows(uid, gid, name);
        });
}

// Writes the record beside the socket, unless a successor took the path over. A failure is said
// only when it differs from the last write's, so that one that lasts is said once.
void writeRecord(const corvane::SocketFile& socket, const std::string& path,
                 const corvane::Daemon& daemon, const KeptNames& kept, int32_t* lastFailure) {
    if (!socket.stillOurs()) {
        return;
    }
    int32_t written =
        corvane::writeHolders(socket.folder(), corvane::lastEntryOf(path) + kHoldersSuffix,
                              daemon.registry(), kept.now());
    if (written != 0 && written != *lastFailure) {
        report("cannot write " + path + kHoldersSuffix + ": " + std::strerror(-written));
    }
    *lastFailure = written;
}

// SIGHUP reads the policy again and takes back what it no longer allows; a policy that fails to
// load leaves the one in force. Without a policy there is nothing to read, but SIGHUP must not
// stop the manager either.
void reloadOnSignal(corvane::Daemon& daemon, int signals, const Options& options,
                    std::optional<Policy>& policy) {
    daemon.watch(signals, [&daemon, signals, &options, &policy] {
        corvane::drainSignals(signals);
        if (!options.policyPath) {
            return;
        }
        std::string diagnostic;
        if (std::optional<Policy> fresh = Policy::load(*options.policyPath, &diagnostic)) {
            policy = std::move(fresh);
            daemon.withdrawRefused();
        } else {
            report(diagnostic);
        }
    });
}

// Rewrites the record once the window has closed, so that a name kept for a holder that never
// came back is not kept from everyone again after a later crash. A null descriptor when the
// timer could not be made.
UniqueFd recordAtWindowEnd(corvane::Daemon& daemon, const std::function<void()>& record) {
    UniqueFd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
    itimerspec end{};
    end.it_value.tv_sec = kHeldNamesWindow.count();
    if (!timer || ::timerfd_settime(timer.get(), 0, &end, nullptr) != 0) {
        return UniqueFd();
    }
    daemon.watch(timer.get(), [fd = timer.get(), record] {
        uint64_t expirations = 0;
        (void)!::read(fd, &expirations, sizeof(expirations));
        record();
    });
    return timer;
}

int serve(const Options& options) {
    // Watched from the start, so that a signal that comes early waits for the loop to take it
    // instead of ending the process with the socket left behind.
    UniqueFd stop = corvane::watchSignals({SIGTERM, SIGINT});
    UniqueFd reload = corvane::watchSignals({SIGHUP});
    if (!stop || !reload) {
        return fail(std::string("cannot watch for signals: ") + std::strerror(errno));
    }
    std::optional<Policy> policy;
    if (options.policyPath) {
        std::string diagnostic;
        policy = Policy::load(*options.policyPath, &diagnostic);
        if (!policy) {
            return fail(diagnostic);
        }
    }
    const std::string& path = options.socketPath;
    std::string problem;
    std::optional<corvane::SocketFile> socket =
        corvane::SocketFile::open(path, kDefaultFolder, &problem);
    if (!socket) {
        return fail(problem);
    }

    KeptNames kept{corvane::takeHolders(socket->folder(),
                                        corvane::lastEntryOf(path) + kHoldersSuffix, &problem),
                   std::chrono::steady_clock::now() + kHeldNamesWindow};
    if (!problem.empty()) {
        report("ignoring " + path + kHoldersSuffix + ": " + problem);
    }
    corvane::Daemon daemon(socket->takeListener());
    checkRegistrations(daemon, policy, kept);
    reloadOnSignal(daemon, reload.get(), options, policy);
    // Written before the first host can register and kept current while the manager runs, so
    // that one killed without a stop leaves the names held a moment before, and the names still
    // kept, so that a second crash loses none.
    int32_t lastFailure = 0;
    auto record = [&] { writeRecord(*socket, path, daemon, kept, &lastFailure); };
    record();
    daemon.keepRecord(record);
    UniqueFd windowEnd;
    if (!kept.names.empty() && !(windowEnd = recordAtWindowEnd(daemon, record))) {
        return fail(std::string("cannot set a timer: ") + std::strerror(errno));
    }

    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    int32_t status = daemon.run(stop.get());

    // The next manager at this path is left the names held at the stop.
    record();
    if (status != 0) {
        return fail(std::string("poll failed: ") + std::strerror(-status));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string_view argument = argv[i];
        bool takesValue = argument == "--socket" || argument == "--policy";
        if (argument == "-h" || argument == "--help") {
            std::fputs(kUsage, stdout);
            std::fputs(kOptionsHelp, stdout);
            return 0;
        } else if (argument == "--version") {
            std::printf("%s %s\n", kProgram, kVersion);
            return 0;
        } else if (takesValue && i + 1 == argc) {
            return usageError("option '" + std::string(argument) + "' needs a value");
        } else if (argument == "--socket") {
            options.socketPath = argv[++i];
        } else if (argument == "--policy") {
            options.policyPath = argv[++i];
        } else if (argument.starts_with("-")) {
            return usageError("unknown option '" + std::string(argument) + "'");
        } else {
            return usageError("unexpected argument '" + std::string(argument) + "'");
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();
    return serve(options);
}
