// A peer of the service manager that speaks raw bytes, for tests of peers that break the rules.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "UniqueFd.h"
#include "corvane/Parcel.h"

namespace testing_support {

using Bytes = std::vector<uint8_t>;

// The bytes of one framed message: header, then payload.
Bytes frame(uint32_t type, const corvane::Parcel& payload);

class RawPeer {
  public:
    explicit RawPeer(const std::string& socketPath);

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

  private:
    corvane::UniqueFd fd_;
};

}  // namespace testing_support
