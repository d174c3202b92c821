// The poll set and ready list behind a process's event loop.
#include "transport/Dispatcher.h"

#include <cerrno>
#include <utility>

namespace corvane {

// A failed epoll_create1 does not throw: failure_ keeps the negative errno, and every later wait()
// returns kFailed at once.
Dispatcher::Dispatcher() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (!epoll_) {
        failure_ = -errno;
    }
}

// Only the first failure is kept, so failure() reports what first broke the poll set rather than
// what followed from it.
void Dispatcher::record(int32_t status) {
    if (failure_ == 0) {
        failure_ = status;
    }
}

bool Dispatcher::add(int fd, Tag tag, uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = tag;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) < 0) {
        return false;
    }
    // The entry is created only after epoll accepts the descriptor, so arm, markReady and touch
    // ignore a tag that epoll refused.
    entries_[tag] = Entry{events};
    return true;
}

void Dispatcher::arm(int fd, Tag tag, uint32_t events) {
    auto entry = entries_.find(tag);
    // This skips the system call when the tag is already armed for exactly these events.
    if (entry == entries_.end() || entry->second.armed == events) {
        return;
    }
    epoll_event event{};
    event.events = events;
    event.data.u64 = tag;
    // armed changes only on success, so after a refusal a later call with the same events tries
    // again.
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &event) == 0) {
        entry->second.armed = events;
    }
}

void Dispatcher::remove(int fd, Tag tag) {
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    // Erasing the entry is what makes serveListed skip this tag if it is still on the ready or
    // touched list.
    entries_.erase(tag);
}

Dispatcher::Tag Dispatcher::watch(int fd, std::function<void()> onReadable) {
    // A watch's tag is kFirstOwnTag with its index in watches_ in the low bits; the third watch
    // gets 2^63 | 2, and runWatch subtracts kFirstOwnTag to reach index 2. The callback is kept
    // even when add fails.
    Tag tag = kFirstOwnTag | watches_.size();
    watches_.push_back(std::move(onReadable));
    if (!add(fd, tag, EPOLLIN)) {
        record(-errno);
    }
    return tag;
}

bool Dispatcher::runWatch(const epoll_event& event) {
    Tag tag = event.data.u64;
    // kStopTag is all ones and so also lies at or above kFirstOwnTag; it has to be excluded by
    // name.
    if (tag < kFirstOwnTag || tag == kStopTag) {
        return false;
    }
    watches_[tag - kFirstOwnTag]();
    return true;
}

void Dispatcher::setStopFd(int stopFd) {
    if (failure_ != 0 || stopFd == stopFd_) {
        return;
    }
    if (stopFd_ >= 0) {
        remove(stopFd_, kStopTag);
    }
    stopFd_ = stopFd;
    if (stopFd >= 0 && !add(stopFd, kStopTag, EPOLLIN)) {
        record(-errno);
    }
}

Dispatcher::Round Dispatcher::wait(int timeoutMs) {
    eventCount_ = 0;
    if (failure_ != 0) {
        return Round::kFailed;
    }
    int count = ::epoll_wait(epoll_.get(), events_.data(), static_cast<int>(events_.size()),
                             ready_.empty() ? timeoutMs : 0);
    if (count < 0) {
        if (errno == EINTR) {
            return Round::kInterrupted;
        }
        record(-errno);
        return Round::kFailed;
    }
    eventCount_ = static_cast<size_t>(count);
    // A stop event anywhere in the batch makes the round kStop, while events() still holds the
    // whole batch.
    for (const epoll_event& event : events()) {
        if (event.data.u64 == kStopTag) {
            return Round::kStop;
        }
    }
    return Round::kEvents;
}

void Dispatcher::mark(Tag tag, bool Entry::*flag, std::vector<Tag>& listed) {
    auto entry = entries_.find(tag);
    // A set flag means the tag is already on the list, which keeps each tag listed at most once.
    if (entry == entries_.end() || entry->second.*flag) {
        return;
    }
    entry->second.*flag = true;
    listed.push_back(tag);
}

void Dispatcher::markReady(Tag tag) {
    mark(tag, &Entry::ready, ready_);
}

void Dispatcher::touch(Tag tag) {
    mark(tag, &Entry::touched, touched_);
}

void Dispatcher::serveListed(std::vector<Tag>& listed, bool Entry::*flag,
                             const std::function<void(Tag)>& serve) {
    // Swapping the list out first means any tags that serve marks go to a fresh list for the next
    // call. Clearing the flag before serve lets serve list the same tag again.
    for (Tag tag : std::exchange(listed, {})) {
        auto entry = entries_.find(tag);
        if (entry == entries_.end()) {
            continue;  // removed since it was listed
        }
        entry->second.*flag = false;
        serve(tag);
    }
}

void Dispatcher::serveReady(const std::function<void(Tag)>& serve) {
    serveListed(ready_, &Entry::ready, serve);
}

void Dispatcher::serveTouched(const std::function<void(Tag)>& serve) {
    serveListed(touched_, &Entry::touched, serve);
}

}  // namespace corvane
