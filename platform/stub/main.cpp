// corvane-stub: registers names whose objects echo every transaction, for trying clients out.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corvane/Parcel.h"
#include "corvane/ServiceHost.h"
#include "corvane/ServiceManager.h"
#include "corvane/Signals.h"
#include "corvane/String8.h"
#include "corvane/TextOutput.h"
#include "corvane/UniqueFd.h"

namespace {

using namespace corvane;

constexpr const char* kProgram = "corvane-stub";
constexpr const char* kDefaultToken = "corvane.IStub";
constexpr const char* kUsage =
    "usage: corvane-stub [--token TEXT | --no-token] [--status N] [--delay MS]\n"
    "                    [--delay-codes CODE,...] [--defer | --drop-reply] [--hang]\n"
    "                    [--exit-on-call] [--show-caller] [--threads N] [--] NAME...\n"
    "       corvane-stub --help | --version\n";
constexpr const char* kVersionLine = "corvane-stub " CORVANE_VERSION "\n";
constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int32_t kRefusedQueryStatus = -EPERM;
// Longer than any client waits for an answer, so that every kind of slowness can be tried.
constexpr long kMaxDelayMs = 60000;

struct Behaviour {
    std::string token = kDefaultToken;
    bool answersQuery = true;
    std::optional<int32_t> status;
    std::chrono::milliseconds delay{0};
    // The codes the delay applies to; every code, the interface query too, when empty.
    std::set<uint32_t> delayedCodes;
    bool defer = false;
    bool dropReply = false;
    bool hang = false;
    bool exitOnCall = false;
    bool showCaller = false;
    size_t threads = kDefaultHostThreads;

    bool delays(uint32_t code) const {
        return delay.count() > 0 && (delayedCodes.empty() || delayedCodes.count(code) != 0);
    }
};

// Lines from several threads at once come out whole.
std::mutex outputMutex;

class StubObject : public ServiceObject {
  public:
    StubObject(std::string name, const Behaviour& behaviour)
        : ServiceObject(String16(behaviour.token.c_str(), behaviour.token.size())),
          name_(std::move(name)),
          behaviour_(behaviour) {}

    using ServiceObject::onTransact;

    int32_t onTransact(const Caller& caller, uint32_t code, const Parcel& data, Parcel* reply,
                       uint32_t flags) override {
        bool query = code == kInterfaceQueryCode;
        if (!query) {
            // Flushed before answering, so a test that sees the line knows the call arrived.
            std::string line =
                name_ + " " + std::to_string(code) + " " + std::to_string(data.dataSize());
            if (behaviour_.showCaller) {
                line += " uid=" + std::to_string(caller.uid) +
                        " gid=" + std::to_string(caller.gid) + " pid=" + std::to_string(caller.pid);
            }
            line += "\n";
            std::lock_guard lock(outputMutex);
            aout.emit(line.data(), line.size());
            aout.flush();
        }
        if (behaviour_.hang) {
            return kNoReply;
        }
        if (!query && (behaviour_.defer || behaviour_.dropReply)) {
            DeferredReply later = deferReply();
            if (behaviour_.defer && later) {
                answerLater(std::move(later), code, data, flags);
            }
            return 0;
        }
        if (behaviour_.delays(code)) {
            std::this_thread::sleep_for(behaviour_.delay);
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
        echo(code, data, flags, reply);
        return 0;
    }

    // The host answers the query itself, without a thread, unless the stub does something
    // else with it.
    bool answersInterfaceQuery() const override {
        return !behaviour_.answersQuery || behaviour_.hang ||
               behaviour_.delays(kInterfaceQueryCode);
    }

  private:
    static void echo(uint32_t code, const Parcel& data, uint32_t flags, Parcel* reply) {
        reply->writeInt32(static_cast<int32_t>(code));
        reply->writeInt32(static_cast<int32_t>(flags));
        reply->appendBytes(data.data(), data.dataSize());
    }

    // Answers from a thread of its own once the delay is over, leaving the host's free.
    void answerLater(DeferredReply later, uint32_t code, const Parcel& data, uint32_t flags) {
        Parcel reply;
        std::optional<int32_t> status = behaviour_.status;
        if (!status) {
            echo(code, data, flags, &reply);
        }
        std::chrono::milliseconds delay =
            behaviour_.delays(code) ? behaviour_.delay : std::chrono::milliseconds(0);
        std::thread([later = std::move(later), reply = std::move(reply), status, delay]() mutable {
            std::this_thread::sleep_for(delay);
            (void)later.send(status.value_or(0), std::move(reply));
        }).detach();
    }

    std::string name_;
    const Behaviour& behaviour_;
};

void report(const std::string& message) {
    std::string line = std::string(kProgram) + ": " + message + "\n";
    aerr.emit(line.data(), line.size());
}

// text whole as a number in base (0 for C's prefixes) from min to max.
std::optional<long> parseNumber(const char* text, int base, long min, long max) {
    errno = 0;
    char* end = nullptr;
    long value = std::strtol(text, &end, base);
    if (errno != 0 || end == text || *end != '\0' || value < min || value > max) {
        return std::nullopt;
    }
    return value;
}

std::optional<int32_t> parseStatus(const char* text) {
    // The smallest int32 is how an object says it will not answer, so it is no status.
    std::optional<long> value = parseNumber(text, 0, long{ServiceObject::kNoReply} + 1, INT32_MAX);
    if (!value) {
        return std::nullopt;
    }
    return static_cast<int32_t>(*value);
}

// A comma-separated list of codes, each decimal or with C's prefixes.
std::optional<std::set<uint32_t>> parseCodes(const char* text) {
    std::set<uint32_t> codes;
    std::string list = text;
    size_t start = 0;
    for (;;) {
        size_t end = list.find(',', start);
        std::string word = list.substr(start, end == std::string::npos ? end : end - start);
        std::optional<long> code = parseNumber(word.c_str(), 0, 0, UINT32_MAX);
        if (!code) {
            return std::nullopt;
        }
        codes.insert(static_cast<uint32_t>(*code));
        if (end == std::string::npos) {
            return codes;
        }
        start = end + 1;
    }
}

std::optional<std::chrono::milliseconds> parseDelay(const char* text) {
    std::optional<long> value = parseNumber(text, 10, 0, kMaxDelayMs);
    if (!value) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(*value);
}

enum class Parsed { kServe, kHelp, kVersion, kUsageError };

// Options come first: every word that begins with "-" is one, until "--" or the first name.
Parsed parseArguments(int argc, char** argv, Behaviour* behaviour,
                      std::vector<std::string>* names) {
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        std::string option = argv[i];
        bool hasValue = i + 1 < argc;
        if (option == "--") {
            ++i;
            break;
        } else if (option == "--help" || option == "-h") {
            return Parsed::kHelp;
        } else if (option == "--version") {
            return Parsed::kVersion;
        } else if (option == "--token" && hasValue) {
            behaviour->token = argv[++i];
        } else if (option == "--no-token") {
            behaviour->answersQuery = false;
        } else if (option == "--status" && hasValue) {
            behaviour->status = parseStatus(argv[++i]);
            if (!behaviour->status) {
                report("invalid status '" + std::string(argv[i]) + "'");
                return Parsed::kUsageError;
            }
        } else if (option == "--delay" && hasValue) {
            std::optional<std::chrono::milliseconds> delay = parseDelay(argv[++i]);
            if (!delay) {
                report("invalid delay '" + std::string(argv[i]) + "'");
                return Parsed::kUsageError;
            }
            behaviour->delay = *delay;
        } else if (option == "--delay-codes" && hasValue) {
            std::optional<std::set<uint32_t>> codes = parseCodes(argv[++i]);
            if (!codes) {
                report("invalid codes '" + std::string(argv[i]) + "'");
                return Parsed::kUsageError;
            }
            behaviour->delayedCodes = *codes;
        } else if (option == "--threads" && hasValue) {
            std::optional<long> threads =
                parseNumber(argv[++i], 10, 1, static_cast<long>(kMaxHostThreads));
            if (!threads) {
                report("invalid thread count '" + std::string(argv[i]) + "'");
                return Parsed::kUsageError;
            }
            behaviour->threads = static_cast<size_t>(*threads);
        } else if (option == "--defer") {
            behaviour->defer = true;
        } else if (option == "--drop-reply") {
            behaviour->dropReply = true;
        } else if (option == "--hang") {
            behaviour->hang = true;
        } else if (option == "--exit-on-call") {
            behaviour->exitOnCall = true;
        } else if (option == "--show-caller") {
            behaviour->showCaller = true;
        } else if (option == "--token" || option == "--status" || option == "--delay" ||
                   option == "--delay-codes" || option == "--threads") {
            report("option '" + option + "' needs a value");
            return Parsed::kUsageError;
        } else {
            report("unknown option '" + option + "'");
            return Parsed::kUsageError;
        }
    }
    names->assign(argv + i, argv + argc);
    if (names->empty()) {
        report("no service name given");
        return Parsed::kUsageError;
    }
    return Parsed::kServe;
}

void print(TextOutput& stream, const char* text) {
    stream.emit(text, std::strlen(text));
    stream.flush();
}

}  // namespace

int main(int argc, char** argv) {
    Behaviour behaviour;
    std::vector<std::string> names;
    switch (parseArguments(argc, argv, &behaviour, &names)) {
        case Parsed::kHelp:
            print(aout, kUsage);
            return kExitSuccess;
        case Parsed::kVersion:
            print(aout, kVersionLine);
            return kExitSuccess;
        case Parsed::kUsageError:
            print(aerr, kUsage);
            return kExitUsage;
        case Parsed::kServe:
            break;
    }

    ::signal(SIGPIPE, SIG_IGN);
    UniqueFd stop = watchSignals({SIGTERM, SIGINT});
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
    if (int32_t status = host.setThreadCount(behaviour.threads); status != 0) {
        report(std::string("cannot serve on ") + std::to_string(behaviour.threads) +
               " threads: " + std::strerror(-status));
        return kExitFailure;
    }
    aout.emit("ready\n", 6);
    aout.flush();

    if (int32_t status = host.serve(stop.get()); status != 0) {
        report(std::string("cannot wait for clients: ") + std::strerror(-status));
        return kExitFailure;
    }
    return kExitSuccess;
}
