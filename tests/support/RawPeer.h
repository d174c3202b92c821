// A peer of the service manager or of a service that speaks raw bytes, for tests of peers that
// break the rules and for the hostile user of the attack tests.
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

// How long a raw peer waits for an answer, or for room to write, unless told otherwise.
inline constexpr std::chrono::milliseconds kReplyWait{5000};

// The bytes of one framed message: a header with type, the payload's length and args, then the
// payload.
Bytes frame(uint32_t type, const corvane::Parcel& payload, const corvane::wire::Args& args = {});
// times copies of bytes back to back: requests pipelined without waiting for their answers.
Bytes repeated(const Bytes& bytes, size_t times);

struct RawMessage {
    corvane::wire::Header header;
    Bytes payload;
};

class RawPeer {
  public:
    // Connects as the library does: a full backlog is waited for no longer than a request may
    // take, and the connection never blocks.
    explicit RawPeer(const std::string& socketPath);
    // Connects with uid and gid as its credentials (the caller must be root).
    RawPeer(const std::string& socketPath, uid_t uid, gid_t gid);
    explicit RawPeer(corvane::UniqueFd fd) : fd_(std::move(fd)) {}

    // False when the connect failed, and once receive found the other end gone.
    bool connected() const { return static_cast<bool>(fd_); }
    int fd() const { return fd_.get(); }
    // Writes all of bytes, waiting up to wait for room each time the socket is full; false when
    // the other end hung up or took nothing for that long.
    bool send(const Bytes& bytes, std::chrono::milliseconds wait = kReplyWait);
    // Writes all of bytes in one sendmsg, with passed riding on the first byte; false when the
    // socket did not take them whole.
    bool sendWithDescriptor(const Bytes& bytes, int passed);
    // Writes what fits without waiting; the bytes written.
    size_t sendSome(const Bytes& bytes);
    void shutdownWrite();
    // Reads until the other end closes or wait passes; true when it closed. Passed descriptors
    // are closed as they arrive.
    bool readUntilClosed(std::chrono::milliseconds wait, Bytes* received = nullptr);
    // The next whole message, nullopt when none came within wait; a zero wait takes only one
    // that has arrived already. The connection is closed here when the other end hung up or
    // announced a message longer than any peer may send.
    std::optional<RawMessage> receive(std::chrono::milliseconds wait);
    // The oldest descriptor that came with a received message and was not taken yet.
    corvane::UniqueFd takeFd();

  private:
    corvane::UniqueFd fd_;
    Bytes input_;
    std::deque<corvane::UniqueFd> fds_;
};

// The manager's requests and answers, spoken through a raw peer.
Bytes lookupRequest(const char* name, uint32_t flags = 0);
// The status the manager answered a registration with; -EBADMSG when no answer came within wait.
int32_t registerName(RawPeer& peer, const char* name, int32_t objectId,
                     std::chrono::milliseconds wait = kReplyWait);
// The next answer to a lookup; nullopt when something else or nothing came within wait.
std::optional<corvane::wire::LookupAnswer> readLookupAnswer(
    RawPeer& peer, std::chrono::milliseconds wait = kReplyWait);
// The connection that a raw lookup of name at the manager's socketPath hands over, and the
// object's id in *objectId; not connected when the lookup failed.
RawPeer connectToHost(const std::string& socketPath, const char* name, int32_t* objectId);
// What a reply's header says of it.
corvane::wire::ReplyArgs replyArgs(const RawMessage& reply);

}  // namespace testing_support
