// UniqueFd: sole owner of a file descriptor, closed when the owner goes.
#pragma once

#include <unistd.h>

#include <utility>

namespace corvane {

// Owns one descriptor, with -1 meaning none, and closes it on destruction or reset. Moves hand the
// descriptor over through release, which leaves the source at -1 and closes nothing. reset stores
// the new value before closing the old one, and only closes when the old value is 0 or above.
// Self-move assignment changes nothing.
class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        int previous = std::exchange(fd_, fd);
        if (previous >= 0) {
            ::close(previous);
        }
    }
    explicit operator bool() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

}  // namespace corvane
