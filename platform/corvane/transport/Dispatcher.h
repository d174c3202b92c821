// Dispatcher: one epoll set for many descriptors, with a ready list for those that have work
// left without waiting, so that a round costs what is ready rather than what is open.
#pragma once

#include <sys/epoll.h>

#include <cstdint>
#include <functional>
#include <span>
#include <unordered_map>
#include <vector>

#include "corvane/UniqueFd.h"

namespace corvane {

class Dispatcher {
  public:
    // What the owner names its descriptors by; tags from kFirstOwnTag up are the dispatcher's.
    using Tag = uint64_t;
    static constexpr Tag kFirstOwnTag = uint64_t{1} << 63;
    enum class Round { kEvents, kInterrupted, kStop, kFailed };

    Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // The first failure of the poll set itself, as a negative errno; 0 while there is none.
    int32_t failure() const { return failure_; }

    // Registers fd under tag, armed for events; false when epoll refuses it.
    [[nodiscard]] bool add(int fd, Tag tag, uint32_t events);
    // Arms fd for events when it is armed for others now; a refusal leaves it as it was.
    void arm(int fd, Tag tag, uint32_t events);
    // Forgets fd and tag, and any round's mark on them.
    void remove(int fd, Tag tag);
    // Calls onReadable when fd is readable, through runWatch. The tag it returns can be armed.
    Tag watch(int fd, std::function<void()> onReadable);
    // Whether event was a watched descriptor's; its callback has run when so.
    bool runWatch(const epoll_event& event);
    // Ends a round with kStop once stopFd is readable; -1 for none.
    void setStopFd(int stopFd);

    // Waits up to timeoutMs, or not at all while a tag is ready. kStop when the stop descriptor
    // fired, kInterrupted when a signal cut the wait short, kFailed when waiting failed.
    [[nodiscard]] Round wait(int timeoutMs);
    std::span<const epoll_event> events() const { return {events_.data(), eventCount_}; }

    // A ready tag has work to do without waiting; a touched one may want arming otherwise.
    // Each is listed once until its list is served; tags not registered are ignored.
    void markReady(Tag tag);
    void touch(Tag tag);
    bool hasReady() const { return !ready_.empty(); }
    // Calls serve for each tag listed so far; tags listed meanwhile wait for the next call.
    void serveReady(const std::function<void(Tag)>& serve);
    void serveTouched(const std::function<void(Tag)>& serve);

  private:
    static constexpr Tag kStopTag = ~uint64_t{0};
    static constexpr size_t kMaxEventsPerRound = 256;

    struct Entry {
        uint32_t armed = 0;
        bool ready = false;
        bool touched = false;
    };

    void record(int32_t status);
    void serveListed(std::vector<Tag>& listed, bool Entry::*flag,
                     const std::function<void(Tag)>& serve);
    void mark(Tag tag, bool Entry::*flag, std::vector<Tag>& listed);

    UniqueFd epoll_;
    int32_t failure_ = 0;
    int stopFd_ = -1;
    std::unordered_map<Tag, Entry> entries_;
    std::vector<std::function<void()>> watches_;
    std::vector<Tag> ready_;
    std::vector<Tag> touched_;
    std::vector<epoll_event> events_ = std::vector<epoll_event>(kMaxEventsPerRound);
    size_t eventCount_ = 0;
};

}  // namespace corvane
