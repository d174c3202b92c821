// Daemon: the service manager's event loop over its listening socket and every peer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Connection.h"
#include "Messages.h"
#include "Registry.h"
#include "UniqueFd.h"
#include "Users.h"
#include "corvane/Caller.h"
#include "corvane/String16.h"

namespace corvane {

class Daemon {
  public:
    using RegistrationCheck = std::function<bool(uid_t uid, gid_t gid, const String16& name)>;

    // listener may be empty when peers are only ever added with addPeer. The per-uid bounds
    // follow the descriptor limit in force now.
    explicit Daemon(UniqueFd listener);
    ~Daemon();
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Serves until stopFd becomes readable. 0, or a negative errno when waiting itself fails.
    [[nodiscard]] int32_t run(int stopFd);
    // One round: waits up to timeoutMs for events and handles them. False once stopFd fired
    // or waiting failed.
    [[nodiscard]] bool runOnce(int stopFd, int timeoutMs);
    // Serves a connected peer as the process caller. A peer whose uid holds all the
    // connections or descriptors it may is closed at once.
    void addPeer(UniqueFd fd, const Caller& caller);
    // A registration the check refuses is answered -EACCES; without one, any uid may register.
    // The rule for taking over a held name applies after it.
    void setRegistrationCheck(RegistrationCheck check);
    // Calls onReadable in the round fd is readable in; it must take what made fd readable.
    void watch(int fd, std::function<void()> onReadable);

    size_t peerCount() const { return peers_.size(); }
    const Registry& registry() const { return registry_; }

  private:
    struct Peer;

    enum class Handled { kDone, kLater, kInvalid };
    using Wait = std::pair<int64_t, PeerId>;  // when, in milliseconds, and for which peer

    void listen(int fd, uint64_t tag, uint32_t events);
    Peer* find(PeerId id);
    void acceptPeers();
    void servicePeer(Peer& peer, uint32_t events);
    // Handles whole requests, in order, until none is left, the round's share is used, the
    // peer's uid has no room, or a lookup has to wait for its holder.
    void processRequests(Peer& peer);
    bool mayProcess(Peer& peer);
    Handled handle(Peer& peer, const Message& message);
    int32_t registerName(Peer& peer, const wire::RegisterRequest& request);
    Handled lookup(Peer& client, const Message& message);
    // Queues kConnect for holder and answers client with its end of the new connection; a
    // negative errno when it cannot.
    int32_t handOver(Peer& client, Peer& holder, const wire::LookupAnswer& answer);
    Handled enumerate(Peer& peer, const Message& message);
    // Queues a message; the charges go back once the peer has read it, and watch, a copy of
    // the descriptor it carries, ends that connection if the peer has not read it in time.
    void queue(Peer& to, uint32_t type, const Parcel& payload, UniqueFd fd = UniqueFd(),
               Charge first = Charge(), Charge second = Charge(), UniqueFd watch = UniqueFd());
    void answerLookup(Peer& client, const wire::LookupAnswer& answer);
    // Sends what the peer's socket takes now, and gives back what went with it.
    void flush(Peer& peer);
    // Gives back the charges of sent messages once the peer has read them all, ends the
    // connections it has not taken in time, and looks again later while anything is left.
    void settle(Peer& peer);
    // Updates since when the peer has left what was sent to it unread.
    void noteReading(Peer& peer, int64_t now);
    void account(Peer& peer);
    void markReady(Peer& peer);
    void touch(Peer& peer);
    void pause(Peer& peer);
    void arm(Peer& peer);
    void serveReady();
    void expireWaits(int64_t now);
    int nextTimeout(int timeoutMs, int64_t now) const;
    void closePeer(Peer& peer);
    bool peerIsGone(Peer& peer);

    UniqueFd epoll_;
    UniqueFd listener_;
    Users users_;
    Registry registry_;
    RegistrationCheck registrationCheck_;
    std::vector<std::function<void()>> watches_;
    std::unordered_map<PeerId, std::unique_ptr<Peer>> peers_;
    PeerId nextPeerId_ = 1;
    // Peers with whole requests to handle without waiting, and peers whose arming may change.
    std::vector<PeerId> ready_;
    std::vector<PeerId> touched_;
    std::vector<PeerId> closed_;
    // Peers that stopped being read because their uid holds all the bytes it may.
    std::unordered_map<uid_t, std::vector<PeerId>> paused_;
    std::priority_queue<Wait, std::vector<Wait>, std::greater<Wait>> waits_;
    std::priority_queue<Wait, std::vector<Wait>, std::greater<Wait>> unreadChecks_;
    int stopFd_ = -1;
    int64_t acceptPausedUntilMs_ = 0;
    int32_t pollFailure_ = 0;
};

}  // namespace corvane
