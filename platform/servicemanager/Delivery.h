// Delivery: whether a peer reads what the daemon sends it, and the charges and descriptors that
// stay pinned until it has.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "Users.h"
#include "corvane/UniqueFd.h"
#include "transport/Connection.h"

namespace corvane {

// Steady time in milliseconds, which every wait and bound of the service manager counts in.
inline int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A holder that leaves what was sent to it unread this long has the connections it was handed
// ended, and lookups of it refused.
inline constexpr int64_t kHolderDrainWaitMs = 1000;

class Delivery {
  public:
    // Notes a message just queued on the connection. first, second and watch, a copy of the
    // descriptor it carries, stay until the peer has read it; whether any was given is returned.
    bool noteQueued(int64_t now, Charge first, Charge second, UniqueFd watch);
    // Gives back what went with messages the peer has read, and ends the connections handed to
    // it that it has not taken in time. When to look again, or 0 when no new look is needed.
    [[nodiscard]] int64_t settle(const Connection& connection, int64_t now);
    // Whether a look planned for due is still wanted; it is no longer planned after this.
    bool takeCheck(int64_t due);
    // Updates since when the peer has left what was sent to it unread.
    void noteReading(const Connection& connection, int64_t now);
    // Since when the peer has left something unread; 0 when it has not.
    int64_t unreadSinceMs() const { return unreadSinceMs_; }
    // When the oldest message that pins charges, and that the peer was not seen to read, was
    // queued; 0 when there is none.
    int64_t pinnedSinceMs() const { return pinned_.empty() ? 0 : pinned_.front().queuedAtMs; }

  private:
    // Charges that last as long as a queued message and then until the peer has read it: a
    // descriptor in flight is still this process's, and counts against its limits.
    struct Pinned {
        uint64_t message;  // its number among the messages queued on this connection
        Charge first;
        Charge second;
        // For a holder's end: a copy kept to end the new connection if the holder has not
        // taken it in time, so that its client is not left waiting on it.
        UniqueFd watch;
        int64_t queuedAtMs;
    };

    std::vector<Pinned> pinned_;
    uint64_t queuedMessages_ = 0;
    int64_t unreadWaitMs_ = 0;  // the wait before the next look at what it has not read
    int64_t nextCheckMs_ = 0;   // when that look is due; 0 when none is
    int64_t unreadSinceMs_ = 0;
    int lastUnread_ = 0;  // what the kernel held unread for it when last looked at
};

}  // namespace corvane
