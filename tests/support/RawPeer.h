// A peer of the service manager that speaks raw bytes, for tests of peers that break the rules.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "UniqueFd.h"
#include "Wire.h"
#include "corvane/Parcel.h"

namespace testing_support {

using Bytes = std::vector<uint8_t>;

// The bytes of one framed message: header, then payload.
Bytes frame(uint32_t type, const corvane::Parcel& payload, uint32_t arg0 = 0);

struct RawMessage {
    corvane::wire::Header header;
    Bytes payload;
};

class RawPeer {
  public:
    explicit RawPeer(const std::string& socketPath);
    // Connects with uid and gid as its credentials (the caller must be root).
    RawPeer(const std::string& socketPath, uid_t uid, gid_t gid);
    explicit RawPeer(corvane::UniqueFd fd) : fd_(std::move(fd)) {}

    bool connected() const { return static_cast<bool>(fd_); }
    int fd() const { return fd_.get(); }
    // Writes all of bytes (blocking); false when the daemon hung up.
    bool send(const Bytes& bytes);
    // Writes what fits without blocking; the bytes written.
    size_t sendSome(const Bytes& bytes);
    void shutdownWrite();
    // Reads until the daemon closes or wait passes; true when it closed. Passed descriptors
    // are closed as they arrive.
    bool readUntilClosed(std::chrono::milliseconds wait, Bytes* received = nullptr);
    // The next whole message, nullopt when none came within wait or the daemon hung up.
    std::optional<RawMessage> receive(std::chrono::milliseconds wait);
    // The oldest descriptor that came with a received message and was not taken yet.
    corvane::UniqueFd takeFd();

  private:
    corvane::UniqueFd fd_;
    Bytes input_;
    std::deque<corvane::UniqueFd> fds_;
};

}  // namespace testing_support
