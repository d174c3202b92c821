// Daemon: the service manager's poll loop over its listening socket and every peer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "Connection.h"
#include "Registry.h"
#include "UniqueFd.h"

namespace corvane {

class Daemon {
  public:
    // listener may be empty when peers are only ever added with addPeer.
    explicit Daemon(UniqueFd listener);
    ~Daemon();

    // Serves until stopFd becomes readable. 0, or a negative errno when polling itself fails.
    [[nodiscard]] int32_t run(int stopFd);
    // One round: waits up to timeoutMs for events and handles them. False once stopFd fired.
    [[nodiscard]] bool runOnce(int stopFd, int timeoutMs);
    void addPeer(UniqueFd fd, uid_t uid);

    size_t peerCount() const { return peers_.size(); }
    const Registry& registry() const { return registry_; }

  private:
    struct Peer;

    void acceptPeers();
    void servicePeer(Peer& peer);
    // False when the peer broke the protocol.
    bool handle(Peer& peer, const Message& message);
    int32_t lookup(Peer& client, const Message& message, UniqueFd* clientEnd);
    void enumerate(Peer& peer, const Message& message, bool* valid);
    void closePeer(Peer& peer);
    bool peerIsGone(Peer& peer);

    UniqueFd listener_;
    Registry registry_;
    std::unordered_map<PeerId, std::unique_ptr<Peer>> peers_;
    PeerId nextPeerId_ = 1;
    int64_t acceptPausedUntilMs_ = 0;
};

}  // namespace corvane
