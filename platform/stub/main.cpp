// corvane-stub: registers names whose objects echo every transaction, for trying clients out.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "UniqueFd.h"
#include "corvane/Parcel.h"
#include "corvane/ServiceHost.h"
#include "corvane/ServiceManager.h"
#include "corvane/String8.h"
#include "corvane/TextOutput.h"

namespace {

using namespace corvane;

constexpr const char* kProgram = "corvane-stub";
constexpr const char* kDefaultToken = "corvane.IStub";
constexpr const char* kUsage =
    "usage: corvane-stub [--token TEXT | --no-token] [--status N] [--hang] [--exit-on-call] "
    "NAME...";
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int32_t kRefusedQueryStatus = -EPERM;

struct Behaviour {
    std::string token = kDefaultToken;
    bool answersQuery = true;
    std::optional<int32_t> status;
    bool hang = false;
    bool exitOnCall = false;
};

class StubObject : public ServiceObject {
  public:
    StubObject(std::string name, const Behaviour& behaviour)
        : ServiceObject(String16(behaviour.token.c_str(), behaviour.token.size())),
          name_(std::move(name)),
          behaviour_(behaviour) {}

    int32_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        bool query = code == kInterfaceQueryCode;
        if (!query) {
            // Flushed before answering, so a test that sees the line knows the call arrived.
            std::string line =
                name_ + " " + std::to_string(code) + " " + std::to_string(data.dataSize()) + "\n";
            aout.emit(line.data(), line.size());
            aout.flush();
        }
        if (behaviour_.hang) {
            return kNoReply;
        }
        if (query) {
            return behaviour_.answersQuery ? ServiceObject::onTransact(code, data, reply, flags)
                                           : kRefusedQueryStatus;
        }
        if (behaviour_.exitOnCall) {
            std::_Exit(0);
        }
        if (behaviour_.status) {
            return *behaviour_.status;
        }
        reply->writeInt32(static_cast<int32_t>(code));
        reply->writeInt32(static_cast<int32_t>(flags));
        reply->appendBytes(data.data(), data.dataSize());
        return 0;
    }

  private:
    std::string name_;
    const Behaviour& behaviour_;
};

void report(const std::string& message) {
    std::string line = std::string(kProgram) + ": " + message + "\n";
    aerr.emit(line.data(), line.size());
}

std::optional<int32_t> parseStatus(const char* text) {
    errno = 0;
    char* end = nullptr;
    long value = std::strtol(text, &end, 0);
    // The smallest int32 is how an object says it will not answer, so it is no status.
    if (errno != 0 || end == text || *end != '\0' || value <= ServiceObject::kNoReply ||
        value > INT32_MAX) {
        return std::nullopt;
    }
    return static_cast<int32_t>(value);
}

// Options come first; the first other word starts the names.
bool parseArguments(int argc, char** argv, Behaviour* behaviour, std::vector<std::string>* names) {
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        std::string option = argv[i];
        bool hasValue = i + 1 < argc;
        if (option == "--") {
            ++i;
            break;
        } else if (option == "--token" && hasValue) {
            behaviour->token = argv[++i];
        } else if (option == "--no-token") {
            behaviour->answersQuery = false;
        } else if (option == "--status" && hasValue) {
            behaviour->status = parseStatus(argv[++i]);
            if (!behaviour->status) {
                return false;
            }
        } else if (option == "--hang") {
            behaviour->hang = true;
        } else if (option == "--exit-on-call") {
            behaviour->exitOnCall = true;
        } else {
            return false;
        }
    }
    names->assign(argv + i, argv + argc);
    return !names->empty();
}

}  // namespace

int main(int argc, char** argv) {
    Behaviour behaviour;
    std::vector<std::string> names;
    if (!parseArguments(argc, argv, &behaviour, &names)) {
        report(kUsage);
        return kExitUsage;
    }

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    ::sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    UniqueFd stop(::signalfd(-1, &stopSignals, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!stop) {
        report(std::string("cannot watch for signals: ") + std::strerror(errno));
        return kExitFailure;
    }

    ServiceHost host;
    if (int32_t status = host.connect(); status != 0) {
        report(std::string("cannot reach the service manager at ") + serviceManagerPath() + ": " +
               std::strerror(-status));
        return kExitFailure;
    }
    for (const std::string& name : names) {
        sp<ServiceObject> object = makeStrong<StubObject>(name, behaviour);
        int32_t status = host.addService(String16(name.c_str(), name.size()), object);
        if (status != 0) {
            report("cannot register " + name + ": " + std::strerror(-status));
            return kExitFailure;
        }
    }
    aout.emit("ready\n", 6);
    aout.flush();

    if (host.serve(stop.get()) != 0) {
        report("lost the service manager");
        return kExitFailure;
    }
    return 0;
}
