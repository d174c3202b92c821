// corvane-servicemanager: the daemon that services register with and clients find them through.
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "Daemon.h"
#include "FolderChain.h"
#include "Holders.h"
#include "Policy.h"
#include "Socket.h"
#include "UniqueFd.h"
#include "corvane/ServiceManager.h"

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
constexpr mode_t kSocketMode = 0666;
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kPermissionBits = 0777;
constexpr uid_t kRootUid = 0;
// Beside the socket: who held which name when the manager stopped.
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

std::string folderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Whoever can change a folder on the socket's path can put another file in the socket's place,
// so only a path that nobody but root and this process can change is used. An empty string
// with *opened open on the socket's folder when the path is fit, else why not.
std::string checkSocketPath(const std::string& path, UniqueFd* opened) {
    std::string folder = folderOf(path);
    struct stat info {};
    if (folder == kDefaultFolder && ::stat(folder.c_str(), &info) < 0 && errno == ENOENT) {
        mode_t previous = ::umask(~kFolderMode & kPermissionBits);
        int made = ::mkdir(folder.c_str(), kFolderMode);
        ::umask(previous);
        if (made < 0 && errno != EEXIST) {
            return "cannot create the socket folder " + folder + ": " + std::strerror(errno);
        }
    }
    corvane::ChainFault fault;
    *opened = corvane::openTrustedFolder(path, ::geteuid(), &fault);
    if (!*opened) {
        return "socket folder " + fault.folder + fault.reason +
               (fault.othersCouldChange
                    ? ", so other users could replace the socket; refusing to use it"
                    : "");
    }
    return {};
}

// Takes what the signal descriptor holds, so that it stops being readable.
void drainSignals(int fd) {
    signalfd_siginfo info;
    while (::read(fd, &info, sizeof(info)) == static_cast<ssize_t>(sizeof(info))) {
    }
}

int serve(const Options& options) {
    // Blocked from the start, so that a signal that comes early waits for the loop to take it
    // instead of ending the process with the socket left behind.
    sigset_t handled;
    sigemptyset(&handled);
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
        sigaddset(&handled, signal);
    }
    ::sigprocmask(SIG_BLOCK, &handled, nullptr);

    std::optional<Policy> policy;
    if (options.policyPath) {
        std::string diagnostic;
        policy = Policy::load(*options.policyPath, &diagnostic);
        if (!policy) {
            return fail(diagnostic);
        }
    }

    const std::string& path = options.socketPath;
    sockaddr_un address;
    if (!corvane::fillAddress(path.c_str(), &address)) {
        return fail("socket path is empty or too long: " + path);
    }
    UniqueFd folder;
    if (std::string problem = checkSocketPath(path, &folder); !problem.empty()) {
        return fail(problem);
    }
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            return fail(path + " exists and is not a socket");
        }
        UniqueFd probe;
        int32_t status = corvane::connectToPath(path.c_str(), &probe);
        if (status == 0) {
            return fail("another service manager is running at " + path);
        }
        if (status != -ECONNREFUSED) {
            return fail("cannot probe " + path + ": " + std::strerror(-status));
        }
        // Nobody answers: a socket left by a manager that died.
        ::unlink(path.c_str());
    }

    UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!listener) {
        return fail(std::string("cannot create a socket: ") + std::strerror(errno));
    }
    // The socket is born with its mode: changing it afterwards by path would follow whatever
    // stands at the path by then.
    mode_t previous = ::umask(~kSocketMode & kPermissionBits);
    int bound =
        ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    ::umask(previous);
    if (bound < 0) {
        return fail("cannot bind " + path + ": " + std::strerror(errno));
    }
    struct stat created {};
    if (::lstat(path.c_str(), &created) < 0 || ::listen(listener.get(), SOMAXCONN) < 0) {
        int error = errno;
        ::unlink(path.c_str());
        return fail("cannot listen at " + path + ": " + std::strerror(error));
    }

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigset_t reloadSignals;
    sigemptyset(&reloadSignals);
    sigaddset(&reloadSignals, SIGHUP);
    UniqueFd stop(::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK));
    UniqueFd reload(::signalfd(-1, &reloadSignals, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!stop || !reload) {
        ::unlink(path.c_str());
        return fail(std::string("cannot watch for signals: ") + std::strerror(errno));
    }

    // For a short while after the start, a name its record says a uid held goes back to that
    // uid, not to whoever asks first.
    std::string holdersName = corvane::lastEntryOf(path) + kHoldersSuffix;
    std::string problem;
    corvane::HeldNames held = corvane::takeHolders(folder.get(), holdersName, &problem);
    if (!problem.empty()) {
        report("ignoring " + path + kHoldersSuffix + ": " + problem);
    }
    auto heldUntil = std::chrono::steady_clock::now() + kHeldNamesWindow;
    corvane::Daemon daemon(std::move(listener));
    daemon.setRegistrationCheck([&](uid_t uid, gid_t gid, const corvane::String16& name) {
        if (uid != kRootUid && std::chrono::steady_clock::now() < heldUntil) {
            auto holder = held.find(name);
            if (holder != held.end() && holder->second != uid) {
                return false;
            }
        }
        return !policy || policy->allows(uid, gid, name);
    });
    // Without a policy there is nothing to read again, but SIGHUP must not stop the manager.
    daemon.watch(reload.get(), [&] {
        drainSignals(reload.get());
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

    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    int32_t status = daemon.run(stop.get());

    // Remove the socket only if it is still ours, not one a successor put in its place, and
    // leave the next manager at this path the names held here.
    struct stat current {};
    if (::lstat(path.c_str(), &current) == 0 && current.st_ino == created.st_ino &&
        current.st_dev == created.st_dev) {
        if (int32_t written = corvane::writeHolders(folder.get(), holdersName, daemon.registry());
            written != 0) {
            report("cannot write " + path + kHoldersSuffix + ": " + std::strerror(-written));
        }
        ::unlink(path.c_str());
    }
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
