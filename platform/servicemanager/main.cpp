// corvane-servicemanager: the daemon that services register with and clients find them through.
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "Daemon.h"
#include "Socket.h"
#include "UniqueFd.h"
#include "corvane/ServiceManager.h"

namespace {

using corvane::UniqueFd;

constexpr const char* kProgram = "corvane-servicemanager";
constexpr mode_t kSocketMode = 0666;
constexpr mode_t kFolderMode = 0755;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

void report(const std::string& message) {
    std::string line = std::string(kProgram) + ": " + message + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

int fail(const std::string& message) {
    report(message);
    return kExitFailure;
}

// mkdir -p of the folder that holds path.
bool makeParentFolders(const std::string& path) {
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        std::string folder = path.substr(0, slash);
        if (::mkdir(folder.c_str(), kFolderMode) < 0 && errno != EEXIST) {
            return false;
        }
    }
    return true;
}

// Descriptors bound how many peers the daemon can hold, so take all the system allows.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

int serve(const std::string& path) {
    sockaddr_un address;
    if (!corvane::fillAddress(path.c_str(), &address)) {
        return fail("socket path is empty or too long: " + path);
    }
    if (!makeParentFolders(path)) {
        return fail("cannot create the folder of " + path + ": " + std::strerror(errno));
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
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) < 0) {
        return fail("cannot bind " + path + ": " + std::strerror(errno));
    }
    struct stat bound {};
    if (::chmod(path.c_str(), kSocketMode) < 0 || ::stat(path.c_str(), &bound) < 0 ||
        ::listen(listener.get(), SOMAXCONN) < 0) {
        int error = errno;
        ::unlink(path.c_str());
        return fail("cannot listen at " + path + ": " + std::strerror(error));
    }

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    ::sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    UniqueFd stop(::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!stop) {
        ::unlink(path.c_str());
        return fail(std::string("cannot watch for signals: ") + std::strerror(errno));
    }

    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    corvane::Daemon daemon(std::move(listener));
    int32_t status = daemon.run(stop.get());

    // Remove the socket only if it is still ours, not one a successor put in its place.
    struct stat current {};
    if (::stat(path.c_str(), &current) == 0 && current.st_ino == bound.st_ino &&
        current.st_dev == bound.st_dev) {
        ::unlink(path.c_str());
    }
    if (status != 0) {
        return fail(std::string("poll failed: ") + std::strerror(-status));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string path = corvane::serviceManagerPath();
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--socket") == 0 && i + 1 < argc) {
            path = argv[++i];
        } else {
            report(std::string("usage: ") + kProgram + " [--socket PATH]");
            return kExitUsage;
        }
    }
    ::signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();
    return serve(path);
}
