// Daemon: the service manager's event loop over its listening socket and every peer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <queue>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Peer.h"
#include "Registry.h"
#include "Requests.h"
#include "Users.h"
#include "corvane/Caller.h"
#include "corvane/Parcel.h"
#include "corvane/UniqueFd.h"
#include "transport/Dispatcher.h"

namespace corvane {

// How old the record keepRecord keeps may be: a restart reads it at most this long behind.
inline constexpr int64_t kRecordIntervalMs = 250;

class Daemon {
  public:
    using RegistrationCheck = Requests::RegistrationCheck;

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
    // Takes from their holders the names the registration check refuses them now, as after
    // what it asks changed. A holder learns it when it registers such a name again.
    void withdrawRefused() { requests_.withdrawRefused(); }
    // Calls onReadable in the round fd is readable in; it must take what made fd readable.
    void watch(int fd, std::function<void()> onReadable);
    // Calls write at the end of a round after the registry changed, at most once every
    // kRecordIntervalMs, so that a burst of registrations costs one call and a change waits at
    // most that long.
    void keepRecord(std::function<void()> write);

    size_t peerCount() const { return peers_.size(); }
    const Registry& registry() const { return requests_.registry(); }

  private:
    // The handlers answer through queue and flush, and look holders up.
    friend class Requests;

    using Wait = std::pair<int64_t, PeerId>;  // when, in milliseconds, and for which peer

    Peer* find(PeerId id);
    // The round's steps, in order.
    void resumeAccepting(int64_t now);
    int nextTimeout(int timeoutMs, int64_t now) const;
    void closeDeparted(std::span<const epoll_event> events);
    void dispatch(std::span<const epoll_event> events);
    void expireWaits(int64_t now);
    void serveReady();
    void endRound();
    // Asks the allocator to give back what was freed, once much less is held than before.
    void giveMemoryBack();
    void writeRecordWhenDue();

    void acceptPeers();
    void servicePeer(Peer& peer, uint32_t events);
    // Handles whole requests, in order, until none is left, the round's share is used, the
    // peer's uid has no room, or a lookup has to wait for its holder.
    void processRequests(Peer& peer);
    bool mayProcess(Peer& peer);
    // Queues a message; the charges go back once the peer has read it, and watch, a copy of
    // the descriptor it carries, ends that connection if the peer has not read it in time.
    void queue(Peer& to, uint32_t type, const Parcel& payload, UniqueFd fd = UniqueFd(),
               Charge first = Charge(), Charge second = Charge(), UniqueFd watch = UniqueFd());
    // Sends what the peer's socket takes now, and gives back what went with it.
    void flush(Peer& peer);
    // Gives back the charges of sent messages once the peer has read them all, ends the
    // connections it has not taken in time, and looks again later while anything is left.
    void settle(Peer& peer);
    // Charges the peer's buffers to its uid, and resumes its uid's paused peers once there is
    // room again.
    void account(Peer& peer);
    struct Fullness {
        bool input = false;
        bool output = false;
    };
    static Fullness fullness(const User* user);
    static bool roomCame(Fullness before, Fullness after);
    void resume(const std::vector<PeerId>& ids);
    void pause(Peer& peer);
    void arm(Peer& peer);
    void wakeWaiters(Peer& peer);
    void closePeer(Peer& peer);
    bool peerIsGone(Peer& peer);

    Dispatcher dispatcher_;
    UniqueFd listener_;
    Dispatcher::Tag listenerTag_ = 0;
    Users users_;
    Requests requests_{*this};
    std::unordered_map<PeerId, std::unique_ptr<Peer>> peers_;
    PeerId nextPeerId_ = 1;  // peer ids stay below Dispatcher::kFirstOwnTag
    std::vector<PeerId> closed_;
    // Peers that stopped being read because their uid holds all the bytes it may.
    std::unordered_map<uid_t, std::vector<PeerId>> paused_;
    std::priority_queue<Wait, std::vector<Wait>, std::greater<Wait>> unreadChecks_;
    int64_t acceptPausedUntilMs_ = 0;
    size_t heldSinceTrim_ = 0;  // the most peers and names held at once since the last trim
    size_t lastHeld_ = 0;
    int64_t trimAtMs_ = 0;  // when to trim; 0 when no trim is due
    std::function<void()> writeRecord_;
    uint64_t recordedChanges_ = 0;  // the registry's count of changes at the last write
    int64_t recordedAtMs_ = 0;
    int64_t recordDueMs_ = 0;  // when to write; 0 when the last write is current
};

}  // namespace corvane
