// corvane-stub's command line.
#include "Options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <utility>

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

std::optional<size_t> parseThreadCount(const char* text) {
    std::optional<long> value = parseNumber(text, 10, 1, static_cast<long>(kMaxHostThreads));
    if (!value) {
        return std::nullopt;
    }
    return static_cast<size_t>(*value);
}

// *into = the parsed value; false, leaving *into, when there is none.
template <typename T>
bool assign(std::optional<T> parsed, T* into) {
    if (!parsed) {
        return false;
    }
    *into = std::move(*parsed);
    return true;
}

// An option that takes a value: what the value is called in an error, and what sets behaviour
// from it; false when the value is not one the option takes.
struct ValuedOption {
    const char* name;
    const char* valueName;
    bool (*apply)(const char* value, Behaviour* behaviour);
};

constexpr ValuedOption kValuedOptions[] = {
    {"--token", "token",
     [](const char* value, Behaviour* behaviour) {
         behaviour->token = value;
         return true;
     }},
    {"--status", "status",
     [](const char* value, Behaviour* behaviour) {
         behaviour->status = parseStatus(value);
         return behaviour->status.has_value();
     }},
    {"--delay", "delay",
     [](const char* value, Behaviour* behaviour) {
         return assign(parseDelay(value), &behaviour->delay);
     }},
    {"--delay-codes", "codes",
     [](const char* value, Behaviour* behaviour) {
         return assign(parseCodes(value), &behaviour->delayedCodes);
     }},
    {"--threads", "thread count",
     [](const char* value, Behaviour* behaviour) {
         return assign(parseThreadCount(value), &behaviour->threads);
     }},
};

struct Flag {
    const char* name;
    bool Behaviour::*member;
};

constexpr Flag kFlags[] = {
    {"--defer", &Behaviour::defer},
    {"--drop-reply", &Behaviour::dropReply},
    {"--hang", &Behaviour::hang},
    {"--exit-on-call", &Behaviour::exitOnCall},
    {"--show-caller", &Behaviour::showCaller},
};

// The entry of table named option, or nullptr.
template <typename Entry, size_t count>
const Entry* find(const Entry (&table)[count], const std::string& option) {
    for (const Entry& entry : table) {
        if (option == entry.name) {
            return &entry;
        }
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
        const ValuedOption* valued = find(kValuedOptions, option);
        if (option == "--no-token") {
            behaviour->answersQuery = false;
        } else if (const Flag* flag = find(kFlags, option)) {
            behaviour->*flag->member = true;
        } else if (valued == nullptr) {
            *error = "unknown option '" + option + "'";
            return Parsed::kUsageError;
        } else if (i + 1 == argc) {
            *error = "option '" + option + "' needs a value";
            return Parsed::kUsageError;
        } else if (!valued->apply(argv[++i], behaviour)) {
            *error = std::string("invalid ") + valued->valueName + " '" + argv[i] + "'";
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
