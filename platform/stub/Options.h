// What corvane-stub is told on its command line: how its objects behave, and which names they
// take.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "corvane/ServiceHost.h"

namespace stub {

inline constexpr const char* kDefaultToken = "corvane.IStub";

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
    size_t threads = corvane::kDefaultHostThreads;

    bool delays(uint32_t code) const {
        return delay.count() > 0 && (delayedCodes.empty() || delayedCodes.count(code) != 0);
    }
};

enum class Parsed { kServe, kHelp, kVersion, kUsageError };

// Options come first: every word that begins with "-" is one, until "--" or the first name.
// On kUsageError, *error says what was wrong.
Parsed parseArguments(int argc, char** argv, Behaviour* behaviour, std::vector<std::string>* names,
                      std::string* error);

}  // namespace stub
