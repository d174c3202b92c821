// corvane-stub's command line.
#include "Options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "corvane/ServiceObject.h"

namespace stub {

namespace {

using corvane::kMaxHostThreads;
using corvane::ServiceObject;

// Longer than any client waits for an answer, so that every kind of slowness can be tried.
constexpr long kMaxDelayMs = 60000;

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

// Sets what option takes value for; when value is not one it takes, what such a value is
// called, for the error, and otherwise nullptr.
const char* applyValue(const std::string& option, const char* value, Behaviour* behaviour) {
    if (option == "--token") {
        behaviour->token = value;
    } else if (option == "--status") {
        behaviour->status = parseStatus(value);
        if (!behaviour->status) {
            return "status";
        }
    } else if (option == "--delay") {
        std::optional<std::chrono::milliseconds> delay = parseDelay(value);
        if (!delay) {
            return "delay";
        }
        behaviour->delay = *delay;
    } else if (option == "--delay-codes") {
        std::optional<std::set<uint32_t>> codes = parseCodes(value);
        if (!codes) {
            return "codes";
        }
        behaviour->delayedCodes = *codes;
    } else {  // --threads, the last that takesValue() names
        std::optional<long> threads = parseNumber(value, 10, 1, static_cast<long>(kMaxHostThreads));
        if (!threads) {
            return "thread count";
        }
        behaviour->threads = static_cast<size_t>(*threads);
    }
    return nullptr;
}

bool takesValue(const std::string& option) {
    return option == "--token" || option == "--status" || option == "--delay" ||
           option == "--delay-codes" || option == "--threads";
}

// The option's flag in behaviour, or nullptr when it is no flag.
bool* flag(const std::string& option, Behaviour* behaviour) {
    if (option == "--defer") {
        return &behaviour->defer;
    }
    if (option == "--drop-reply") {
        return &behaviour->dropReply;
    }
    if (option == "--hang") {
        return &behaviour->hang;
    }
    if (option == "--exit-on-call") {
        return &behaviour->exitOnCall;
    }
    if (option == "--show-caller") {
        return &behaviour->showCaller;
    }
    return nullptr;
}

}  // namespace

Parsed parseArguments(int argc, char** argv, Behaviour* behaviour, std::vector<std::string>* names,
                      std::string* error) {
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        std::string option = argv[i];
        if (option == "--") {
            ++i;
            break;
        }
        if (option == "--help" || option == "-h") {
            return Parsed::kHelp;
        }
        if (option == "--version") {
            return Parsed::kVersion;
        }
        if (option == "--no-token") {
            behaviour->answersQuery = false;
        } else if (bool* set = flag(option, behaviour)) {
            *set = true;
        } else if (!takesValue(option)) {
            *error = "unknown option '" + option + "'";
            return Parsed::kUsageError;
        } else if (i + 1 == argc) {
            *error = "option '" + option + "' needs a value";
            return Parsed::kUsageError;
        } else if (const char* invalid = applyValue(option, argv[++i], behaviour)) {
            *error = std::string("invalid ") + invalid + " '" + argv[i] + "'";
            return Parsed::kUsageError;
        }
    }
    names->assign(argv + i, argv + argc);
    if (names->empty()) {
        *error = "no service name given";
        return Parsed::kUsageError;
    }
    return Parsed::kServe;
}

}  // namespace stub
