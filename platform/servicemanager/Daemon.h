// Daemon: the service manager's poll loop over its listening socket and every peer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "Connection.h"
#include "Registry.h"
#include "UniqueFd.h"

namespace corvane {

class Daemon {
  public:
    using RegistrationCheck = std::function<bool(uid_t uid, gid_t gid, const String16& name)>;

    // listener may be empty when peers are only ever added with addPeer.
    explicit Daemon(UniqueFd listener);
    ~Daemon();

    // Serves until stopFd becomes readable. 0, or a negative errno when polling itself fails.
    [[nodiscard]] int32_t run(int stopFd);
    // One round: waits up to timeoutMs for events and handles them. False once stopFd fired
    // or polling failed.
    [[nodiscard]] bool runOnce(int stopFd, int timeoutMs);
    void addPeer(UniqueFd fd, uid_t uid, gid_t gid = 0);
    // A registration the check refuses is answered -EACCES; without a check anyone may
    // register. The takeover rule applies after it.
    void setRegistrationCheck(RegistrationCheck check);
    // Calls onReadable from the loop whenever fd is readable; fd stays the caller's.
    void watch(int fd, std::function<void()> onReadable);

    size_t peerCount() const { return peers_.size(); }
    const Registry& registry() const { return registry_; }

  private:
    struct Peer;

    enum class Handled { kDone, kLater, kInvalid };

    void acceptPeers();
    void servicePeer(Peer& peer);
    // Handles whole requests until none is left, the peer's answers back up, or a lookup has
    // to wait for its service.
    void processRequests(Peer& peer);
    Handled handle(Peer& peer, const Message& message);
    Handled lookup(Peer& client, const Message& message);
    // 0 with the client's end of a new connection to the object registered under name, a
    // negative errno, or kLater.
    int32_t connectTo(Peer& client, const String16& name, UniqueFd* clientEnd);
    Handled enumerate(Peer& peer, const Message& message);
    void closePeer(Peer& peer);
    bool peerIsGone(Peer& peer);

    struct Watched {
        int fd;
        std::function<void()> onReadable;
    };

    UniqueFd listener_;
    RegistrationCheck registrationCheck_;
    std::vector<Watched> watched_;
    Registry registry_;
    std::unordered_map<PeerId, std::unique_ptr<Peer>> peers_;
    PeerId nextPeerId_ = 1;
    int64_t acceptPausedUntilMs_ = 0;
    int32_t pollFailure_ = 0;
};

}  // namespace corvane
