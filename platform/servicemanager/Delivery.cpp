// Following what a peer has read through the kernel's count of unread bytes (SIOCOUTQ).
#include "Delivery.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <climits>

namespace corvane {

namespace {

// How often to look whether a peer has read the descriptors sent to it: soon at first, then
// less often while it does not.
constexpr int64_t kFirstUnreadCheckMs = 10;
constexpr int64_t kMaxUnreadCheckMs = 1000;

}  // namespace

bool Delivery::noteQueued(int64_t now, Charge first, Charge second, UniqueFd watch) {
    ++queuedMessages_;
    if (unreadSinceMs_ == 0) {
        unreadSinceMs_ = now;
    }
    if (first.amount() == 0 && second.amount() == 0 && !watch) {
        return false;
    }
    pinned_.push_back(
        Pinned{queuedMessages_, std::move(first), std::move(second), std::move(watch), now});
    return true;
}

int64_t Delivery::settle(const Connection& connection, int64_t now) {
    if (pinned_.empty()) {
        return 0;
    }
    uint64_t sent = queuedMessages_ - connection.pendingOutputMessages();
    // Entries are kept in the order they were queued, so numbers and times both ascend.
    auto unsent = std::partition_point(pinned_.begin(), pinned_.end(),
                                       [sent](const Pinned& held) { return held.message <= sent; });
    int unread = 0;
    if (unsent != pinned_.begin() &&
        (::ioctl(connection.fd(), SIOCOUTQ, &unread) != 0 || unread == 0)) {
        unsent = pinned_.erase(pinned_.begin(), unsent);
        unreadWaitMs_ = 0;
    }
    int64_t due = INT64_MAX;
    if (unsent != pinned_.begin()) {
        unreadWaitMs_ = std::clamp(2 * unreadWaitMs_, kFirstUnreadCheckMs, kMaxUnreadCheckMs);
        due = now + unreadWaitMs_;
    }
    for (Pinned& held : pinned_) {
        if (!held.watch) {
            continue;
        }
        if (now - held.queuedAtMs < kHolderDrainWaitMs) {
            due = std::min(due, held.queuedAtMs + kHolderDrainWaitMs);
            break;  // every later one was queued later still
        }
        ::shutdown(held.watch.get(), SHUT_RDWR);
        held.watch.reset();
    }
    if (due == INT64_MAX || (nextCheckMs_ != 0 && due >= nextCheckMs_)) {
        return 0;
    }
    nextCheckMs_ = due;
    return due;
}

bool Delivery::takeCheck(int64_t due) {
    if (nextCheckMs_ != due) {
        return false;  // an earlier look made this one needless
    }
    nextCheckMs_ = 0;
    return true;
}

void Delivery::noteReading(const Connection& connection, int64_t now) {
    int unread = 0;
    if (unreadSinceMs_ == 0 || ::ioctl(connection.fd(), SIOCOUTQ, &unread) != 0) {
        return;
    }
    if (unread == 0 && !connection.hasPendingOutput()) {
        unreadSinceMs_ = 0;
    } else if (unread < lastUnread_) {
        unreadSinceMs_ = now;  // it read some: it is slow, not stuck
    }
    lastUnread_ = unread;
}

}  // namespace corvane
