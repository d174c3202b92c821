// How long the library waits for peers. Each bound is a setting of the process: the variable
// named here, a whole number of milliseconds from 1 to kMaxTimeoutSetting, or the default when
// it is unset or anything else. Read at each use, so that a test may set it before it starts.
#pragma once

#include <chrono>

namespace corvane {

inline constexpr const char* kRequestTimeoutVariable = "CORVANE_REQUEST_TIMEOUT_MS";
inline constexpr const char* kHostWaitVariable = "CORVANE_HOST_WAIT_MS";
inline constexpr const char* kListingTimeoutVariable = "CORVANE_LISTING_TIMEOUT_MS";
inline constexpr std::chrono::milliseconds kDefaultRequestTimeout{10000};
inline constexpr std::chrono::milliseconds kDefaultHostWait{30000};
inline constexpr std::chrono::milliseconds kDefaultListingTimeout{30000};
inline constexpr std::chrono::milliseconds kMaxTimeoutSetting{3600000};

// No request waits longer than this for its answer.
std::chrono::milliseconds requestTimeout();

// How long in all one host may keep a listing's queries unanswered.
std::chrono::milliseconds hostWait();

// How long a whole listing, its names and every token, may take from its start, not counting
// the time its reader keeps it waiting.
std::chrono::milliseconds listingTimeout();

}  // namespace corvane
