// A peer of the service manager that speaks raw bytes, for tests of peers that break the rules.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "corvane/Parcel.h"
#include "corvane/UniqueFd.h"
#include "wire/Messages.h"
#include "wire/Wire.h"

namespace testing_support {

using Bytes = std::vector<uint8_t>;

// The bytes of one framed message: header, then payload.
Bytes frame(uint32_t type, const corvane::Parcel& payload, uint32_t arg0 = 0);

// One recvmsg on fd with flags: the bytes read are appended to *bytes and the descriptors
// passed with them to *fds. recvmsg's result.
ssize_t receiveSome(int fd, int flags, Bytes* bytes, std::deque<corvane::UniqueFd>* fds);
// Writes all of bytes in one sendmsg, with passed riding on the first byte; false when the
// socket did not take them whole.
bool sendWithDescriptor(int fd, const Bytes& bytes, int passed);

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
    // Writes all of bytes, waiting for room up to kReplyWait each time; false when the peer hung
    // up or took nothing for that long.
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

inline constexpr std::chrono::milliseconds kReplyWait{5000};

// The manager's requests and answers, spoken through a raw peer.
Bytes lookupRequest(const char* name, uint32_t flags = 0);
// The status the manager answered a registration with; -EBADMSG when no answer came.
int32_t registerName(RawPeer& peer, const char* name, int32_t objectId);
// The next answer to a lookup; nullopt when something else or nothing came.
std::optional<corvane::wire::LookupAnswer> readLookupAnswer(RawPeer& peer);

}  // namespace testing_support
