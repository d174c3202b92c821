// A holder process that connects count times, reports, and keeps the connections until told.
#include "IdleConnections.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "Failure.h"
#include "ProcStats.h"
#include "WholeIo.h"

namespace bench {

namespace {

constexpr std::chrono::seconds kSettleWait{30};
constexpr useconds_t kPollMicros = 2000;
constexpr useconds_t kSettleMicros = 20000;
// Room beyond the connections for the holder's standard streams and pipes.
constexpr rlim_t kSpareDescriptors = 64;

// The manager's descriptor count once connections that clients just closed are gone from it.
size_t settledDescriptors(pid_t manager) {
    auto deadline = std::chrono::steady_clock::now() + kSettleWait;
    size_t now = testing_support::openDescriptors(manager);
    for (;;) {
        ::usleep(kSettleMicros);
        size_t later = testing_support::openDescriptors(manager);
        if (later == now) {
            return now;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            fail("the service manager's descriptors never settled", EAGAIN);
        }
        now = later;
    }
}

// In the holder: closes every descriptor above the standard streams but the two given, so that
// nothing the benchmark closes later stays open here.
void keepOnly(int one, int other) {
    unsigned first = static_cast<unsigned>(std::min(one, other));
    unsigned second = static_cast<unsigned>(std::max(one, other));
    unsigned from = STDERR_FILENO + 1;
    for (unsigned kept : {first, second}) {
        if (from < kept) {
            ::close_range(from, kept - 1, 0);
        }
        from = kept + 1;
    }
    ::close_range(from, ~0u, 0);
}

// In the holder: errno of the first failure, or 0 once every connection is made.
int connectAll(const sockaddr_un& address, size_t count) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    rlim_t wanted = count + kSpareDescriptors;
    if (limit.rlim_cur < wanted) {
        if (limit.rlim_max < wanted) {
            return EMFILE;
        }
        limit.rlim_cur = wanted;
        if (::setrlimit(RLIMIT_NOFILE, &limit) < 0) {
            return errno;
        }
    }
    for (size_t i = 0; i < count; ++i) {
        // Never closed: they go when the holder exits.
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 ||
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) < 0) {
            return errno;
        }
    }
    return 0;
}

}  // namespace

IdleConnections::IdleConnections(const std::string& socketPath, pid_t manager, size_t count)
    : manager_(manager), managerBefore_(settledDescriptors(manager)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (socketPath.size() >= sizeof(address.sun_path)) {
        fail("socket path too long", ENAMETOOLONG);
    }
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size());
    int report[2];
    int release[2];
    if (::pipe2(report, O_CLOEXEC) < 0 || ::pipe2(release, O_CLOEXEC) < 0) {
        fail("pipe2");
    }
    corvane::UniqueFd reportIn(report[0]);
    corvane::UniqueFd reportOut(report[1]);
    corvane::UniqueFd releaseIn(release[0]);
    release_.reset(release[1]);
    holder_ = ::fork();
    if (holder_ < 0) {
        fail("fork");
    }
    if (holder_ == 0) {
        keepOnly(reportOut.get(), releaseIn.get());
        int32_t error = connectAll(address, count);
        uint8_t ignored;
        if (writeWhole(reportOut.get(), reinterpret_cast<const uint8_t*>(&error), sizeof(error))) {
            readWhole(releaseIn.get(), &ignored, 1);
        }
        ::_exit(0);
    }
    trackChild(holder_);
    reportOut.reset();
    int32_t error = 0;
    readAll(reportIn.get(), reinterpret_cast<uint8_t*>(&error), sizeof(error));
    if (error != 0) {
        fail("opening " + std::to_string(count) + " idle connections", error);
    }
    // A connection counts once the manager has accepted it, not when it sits in the backlog.
    auto deadline = std::chrono::steady_clock::now() + kSettleWait;
    size_t held;
    while ((held = testing_support::openDescriptors(manager_)) < managerBefore_ + count) {
        if (std::chrono::steady_clock::now() > deadline) {
            long taken = static_cast<long>(held) - static_cast<long>(managerBefore_);
            fail("the service manager took " + std::to_string(taken) + " of " +
                     std::to_string(count) + " idle connections",
                 EAGAIN);
        }
        ::usleep(kPollMicros);
    }
}

IdleConnections::~IdleConnections() {
    release_.reset();
    ::waitpid(holder_, nullptr, 0);
    untrackChild(holder_);
    testing_support::awaitDescriptorsAtMost(
        manager_, managerBefore_,
        std::chrono::duration_cast<std::chrono::milliseconds>(kSettleWait));
}

}  // namespace bench
