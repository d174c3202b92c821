// Calling clients: corvane-bench started again in its client mode, with a pipe each way.
#include "CallingClients.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include "Failure.h"
#include "corvane/Parcel.h"
#include "corvane/ServiceManager.h"

namespace bench {

namespace {

constexpr int kExecFailed = 127;
constexpr int kCallFailed = 1;
// Five words: the program path, kCallsFlag, NAME, CODE and COUNT.
constexpr int kClientArguments = 5;
constexpr char kSignal = 'x';

void writeSignal(int fd, const char* what) {
    if (::write(fd, &kSignal, 1) != 1) {
        fail(what);
    }
}

// Retries reads interrupted by a signal; returns false on end of file, so a peer that closed or
// died counts as no signal.
bool readSignal(int fd) {
    char byte = 0;
    ssize_t got;
    while ((got = ::read(fd, &byte, 1)) < 0 && errno == EINTR) {
    }
    return got == 1;
}

}  // namespace

// Expects argv as the constructor builds it: argv[2] is the service name, argv[3] the transaction
// code and argv[4] the call count; argv[0] and argv[1] are not read.
int runCallingClient(int argc, char** argv) {
    if (argc != kClientArguments) {
        return kCallFailed;
    }
    corvane::sp<corvane::ServiceManager> services = corvane::defaultServiceManager();
    corvane::sp<corvane::IBinder> target =
        services ? services->lookupService(corvane::String16(argv[2])) : nullptr;
    if (target == nullptr) {
        return kCallFailed;
    }
    char* end = nullptr;
    unsigned long code = std::strtoul(argv[3], &end, 10);
    // The end checks reject trailing characters, and a code above UINT32_MAX is refused rather
    // than truncated by the later cast.
    bool codeValid = *end == '\0' && code <= UINT32_MAX;
    long count = std::strtol(argv[4], &end, 10);
    if (!codeValid || *end != '\0' || count < 0) {
        return kCallFailed;
    }
    // One request parcel is built once and sent unchanged on every call.
    corvane::Parcel data;
    data.writeInterfaceToken(corvane::String16("corvane.IStub"));
    data.writeInt32(1);
    corvane::Parcel reply;
    // Handshake: one byte on standard output says the lookup worked, then the client blocks until
    // the benchmark's byte arrives on standard input.
    if (::write(STDOUT_FILENO, &kSignal, 1) != 1 || !readSignal(STDIN_FILENO)) {
        return kCallFailed;
    }
    // A count of kCallForever (0) never ends the loop; such a client runs until the destructor's
    // SIGTERM.
    for (long call = 0; count == kCallForever || call < count; ++call) {
        if (target->sendTransaction(static_cast<uint32_t>(code), data, &reply, 0) != 0) {
            return kCallFailed;
        }
    }
    return 0;
}

CallingClient::CallingClient(const std::string& self, const std::string& name, uint32_t code,
                             long count) {
    int go[2];
    int ready[2];
    // Close-on-exec keeps the parent's ends out of the new program; the dup2 copies onto
    // descriptors 0 and 1 do not carry the flag.
    if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(ready, O_CLOEXEC) != 0) {
        fail("pipe");
    }
    // These child ends close in the parent when the constructor returns, so a child that dies
    // makes awaitReady read end of file.
    corvane::UniqueFd childIn(go[0]);
    corvane::UniqueFd childOut(ready[1]);
    go_ = corvane::UniqueFd(go[1]);
    ready_ = corvane::UniqueFd(ready[0]);
    // Built before the fork: the child only execs. It finds the manager through the
    // environment, which the bus set when it started the service.
    std::vector<std::string> words{self, kCallsFlag, name, std::to_string(code),
                                   std::to_string(count)};
    // The pointers refer into words, which outlives the execv call.
    std::vector<char*> args;
    for (std::string& word : words) {
        args.push_back(word.data());
    }
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) {
        fail("fork");
    }
    if (pid_ == 0) {
        ::dup2(childIn.get(), STDIN_FILENO);
        ::dup2(childOut.get(), STDOUT_FILENO);
        ::execv(args[0], args.data());
        ::_exit(kExecFailed);
    }
    // Tracked so that fail() kills and reaps it.
    trackChild(pid_);
}

CallingClient::~CallingClient() {
    // finish sets pid_ to -1, so a client already reaped is not signalled again.
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        untrackChild(pid_);
    }
}

void CallingClient::awaitReady() {
    if (!readSignal(ready_.get())) {
        fail("a calling client did not find its service", 0);
    }
}

void CallingClient::go() {
    writeSignal(go_.get(), "starting a calling client");
}

void CallingClient::finish() {
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) {
        fail("waitpid");
    }
    untrackChild(pid_);
    pid_ = -1;
    // Any nonzero status, including kExecFailed, or death by a signal fails the benchmark.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fail("a calling client's call failed", 0);
    }
}

double callsPerSecond(const std::string& self, const std::string& name, uint32_t code, int clients,
                      long callsEach) {
    std::vector<std::unique_ptr<CallingClient>> started;
    for (int i = 0; i < clients; ++i) {
        started.push_back(std::make_unique<CallingClient>(self, name, code, callsEach));
        // Each client is ready before the next starts, so lookups stay outside the timed span.
        started.back()->awaitReady();
    }
    auto begin = std::chrono::steady_clock::now();
    for (auto& client : started) {
        client->go();
    }
    for (auto& client : started) {
        client->finish();
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - begin;
    // For example, 4 clients of 1000 calls each taking 0.5 s gives 4 * 1000 / 0.5 = 8000.
    return static_cast<double>(clients) * static_cast<double>(callsEach) / took.count();
}

}  // namespace bench
