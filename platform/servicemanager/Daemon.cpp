// The service manager's rounds: accepting peers, reading their requests, sending what they are
// answered, and charging each uid for what its peers make the daemon hold.
#include "Daemon.h"

#include <malloc.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>

#include "transport/LargeBlocks.h"
#include "wire/Wire.h"

namespace corvane {

namespace {

// Requests of one peer handled in one round before the others get their turn.
constexpr int kRequestsPerRound = 64;
constexpr int kMaxAcceptsPerRound = 64;
// When the process runs out of descriptors, accepting pauses instead of spinning.
constexpr int64_t kAcceptPauseMs = 100;
// What a queued message costs beyond its bytes: its place in the queue.
constexpr size_t kQueuedMessageCost = 96;
constexpr uint32_t kClosingEvents = EPOLLHUP | EPOLLERR;
// Peers and names that must have gone since the most held, and how long after the last of them
// went, before the allocator is asked to give free memory back.
constexpr size_t kMinTrimmedDrop = 1024;
constexpr int64_t kTrimDelayMs = 100;

size_t descriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return SIZE_MAX;
    }
    return limit.rlim_cur;
}

}  // namespace

Daemon::Daemon(UniqueFd listener)
    : listener_(std::move(listener)), users_(defaultQuotas(descriptorLimit()), ::geteuid()) {
    if (dispatcher_.failure() == 0 && listener_) {
        listenerTag_ = dispatcher_.watch(listener_.get(), [this] { acceptPeers(); });
    }
}

Daemon::~Daemon() = default;

int32_t Daemon::run(int stopFd) {
    while (runOnce(stopFd, -1)) {
    }
    return dispatcher_.failure();
}

void Daemon::addPeer(UniqueFd fd, const Caller& caller) {
    std::shared_ptr<User> user = users_.user(caller.uid);
    Charge slot(user, Resource::kConnections);
    Charge socket(user, Resource::kDescriptors);
    if (!slot.resize(1) || !socket.resize(1)) {
        return;
    }
    PeerId id = nextPeerId_++;
    auto peer =
        std::make_unique<Peer>(id, std::move(fd), caller, std::move(slot), std::move(socket));
    if (!dispatcher_.add(peer->connection.fd(), id, EPOLLIN)) {
        return;
    }
    peers_.emplace(id, std::move(peer));
}

void Daemon::setRegistrationCheck(RegistrationCheck check) {
    requests_.setRegistrationCheck(std::move(check));
}

void Daemon::watch(int fd, std::function<void()> onReadable) {
    (void)dispatcher_.watch(fd, std::move(onReadable));
}

void Daemon::keepRecord(std::function<void()> write) {
    writeRecord_ = std::move(write);
    recordedChanges_ = requests_.registry().changes();
}

Peer* Daemon::find(PeerId id) {
    auto it = peers_.find(id);
    return it == peers_.end() ? nullptr : it->second.get();
}

bool Daemon::runOnce(int stopFd, int timeoutMs) {
    dispatcher_.setStopFd(stopFd);
    if (dispatcher_.failure() != 0) {
        return false;
    }
    int64_t now = nowMs();
    resumeAccepting(now);
    switch (dispatcher_.wait(nextTimeout(timeoutMs, now))) {
        case Dispatcher::Round::kEvents:
            break;
        case Dispatcher::Round::kInterrupted:
            return true;
        case Dispatcher::Round::kStop:
        case Dispatcher::Round::kFailed:
            return false;
    }
    // Departures first, so that nothing handled in this round still sees a dead peer's names.
    closeDeparted(dispatcher_.events());
    dispatch(dispatcher_.events());
    expireWaits(nowMs());
    serveReady();
    endRound();
    return true;
}

void Daemon::resumeAccepting(int64_t now) {
    if (acceptPausedUntilMs_ != 0 && now >= acceptPausedUntilMs_) {
        acceptPausedUntilMs_ = 0;
        dispatcher_.arm(listener_.get(), listenerTag_, EPOLLIN);
    }
}

int Daemon::nextTimeout(int timeoutMs, int64_t now) const {
    int64_t timeout = timeoutMs;
    auto consider = [&](int64_t at) {
        if (at == 0) {
            return;  // nothing is due
        }
        int64_t left = std::max<int64_t>(at - now, 0);
        if (timeout < 0 || left < timeout) {
            timeout = left;
        }
    };
    consider(requests_.nextWaitMs());
    consider(unreadChecks_.empty() ? 0 : unreadChecks_.top().first);
    consider(acceptPausedUntilMs_);
    consider(trimAtMs_);
    consider(recordDueMs_);
    return static_cast<int>(std::min<int64_t>(timeout, INT_MAX));
}

void Daemon::closeDeparted(std::span<const epoll_event> events) {
    for (const epoll_event& event : events) {
        if (event.data.u64 < Dispatcher::kFirstOwnTag && (event.events & kClosingEvents) != 0) {
            if (Peer* peer = find(event.data.u64)) {
                closePeer(*peer);
            }
        }
    }
}

void Daemon::dispatch(std::span<const epoll_event> events) {
    for (const epoll_event& event : events) {
        if (dispatcher_.runWatch(event)) {
            continue;
        }
        if (Peer* peer = find(event.data.u64); peer != nullptr && !peer->closed) {
            servicePeer(*peer, event.events);
        }
    }
}

void Daemon::expireWaits(int64_t now) {
    requests_.expireWaits(now, [this](PeerId id) {
        if (Peer* peer = find(id); peer != nullptr && peer->deferred) {
            dispatcher_.markReady(id);
        }
    });
    while (!unreadChecks_.empty() && unreadChecks_.top().first <= now) {
        auto [due, id] = unreadChecks_.top();
        unreadChecks_.pop();
        if (Peer* peer = find(id);
            peer != nullptr && !peer->closed && peer->delivery.takeCheck(due)) {
            settle(*peer);
        }
    }
}

void Daemon::serveReady() {
    dispatcher_.serveReady([this](Dispatcher::Tag id) {
        if (Peer* peer = find(id); peer != nullptr && !peer->closed) {
            dispatcher_.touch(id);
            processRequests(*peer);
            flush(*peer);
        }
    });
}

void Daemon::endRound() {
    dispatcher_.serveTouched([this](Dispatcher::Tag id) {
        if (Peer* peer = find(id)) {
            arm(*peer);
        }
    });
    for (PeerId id : std::exchange(closed_, {})) {
        peers_.erase(id);
    }
    giveMemoryBack();
    writeRecordWhenDue();
}

void Daemon::giveMemoryBack() {
    // Peers and names stand for what the manager holds. What a crowd freed lies scattered below
    // what is still in use, and the allocator keeps it unless asked; it is asked once the crowd
    // has been gone a moment, so that its last leavers are counted too.
    int64_t now = nowMs();
    size_t held = peers_.size() + requests_.registry().size();
    heldSinceTrim_ = std::max(heldSinceTrim_, held);
    if (held < lastHeld_ && heldSinceTrim_ - held >= kMinTrimmedDrop) {
        trimAtMs_ = now + kTrimDelayMs;
    }
    lastHeld_ = held;
    if (trimAtMs_ != 0 && now >= trimAtMs_) {
        trimAtMs_ = 0;
        heldSinceTrim_ = held;
        releaseReservedBytes();
        ::malloc_trim(0);
    }
}

void Daemon::writeRecordWhenDue() {
    if (!writeRecord_) {
        return;
    }
    int64_t now = nowMs();
    uint64_t changes = requests_.registry().changes();
    if (changes != recordedChanges_ && recordDueMs_ == 0) {
        recordDueMs_ = std::max(now, recordedAtMs_ + kRecordIntervalMs);
    }
    if (recordDueMs_ != 0 && now >= recordDueMs_) {
        recordDueMs_ = 0;
        recordedChanges_ = changes;
        recordedAtMs_ = now;
        writeRecord_();
    }
}

void Daemon::acceptPeers() {
    for (int i = 0; i < kMaxAcceptsPerRound; ++i) {
        UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                acceptPausedUntilMs_ = nowMs() + kAcceptPauseMs;
                dispatcher_.arm(listener_.get(), listenerTag_, 0);
            }
            return;
        }
        ucred credentials{};
        socklen_t length = sizeof(credentials);
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) {
            addPeer(std::move(fd), Caller{credentials.uid, credentials.gid, credentials.pid});
        }
    }
}

void Daemon::servicePeer(Peer& peer, uint32_t events) {
    if ((events & EPOLLOUT) != 0) {
        flush(peer);
    }
    if (peer.closed) {
        return;
    }
    dispatcher_.touch(peer.id);
    bool wantsInput = peer.takesInput();
    if ((events & EPOLLIN) != 0) {
        settle(peer);
    }
    if ((events & EPOLLIN) != 0 && wantsInput) {
        if (peer.user()->full(Resource::kInputBytes)) {
            pause(peer);
            return;
        }
        int32_t received = peer.connection.receive();
        account(peer);
        if (received != 0) {
            // Answers to what came before the end still go out, if they fit now.
            processRequests(peer);
            flush(peer);
            closePeer(peer);
            return;
        }
    }
    processRequests(peer);
    flush(peer);
}

bool Daemon::mayProcess(Peer& peer) {
    if (peer.closed || peer.backlogged()) {
        return false;
    }
    if (peer.user()->full(Resource::kOutputBytes)) {
        pause(peer);
        return false;
    }
    return true;
}

void Daemon::processRequests(Peer& peer) {
    for (int handled = 0; handled < kRequestsPerRound; ++handled) {
        if (!mayProcess(peer)) {
            return;
        }
        Message message;
        if (peer.deferred) {
            message = std::move(*peer.deferred);
            peer.deferred.reset();
        } else if (int32_t taken = peer.connection.takeMessage(&message); taken == 0) {
            return;
        } else if (taken < 0) {
            message.type = 0;  // handled below as the protocol error it is
        }
        Requests::Handled result = requests_.handle(peer, message);
        if (result == Requests::Handled::kLater) {
            peer.deferred = std::move(message);
        }
        account(peer);
        if (result == Requests::Handled::kLater) {
            return;
        }
        if (result == Requests::Handled::kInvalid) {
            // Answers to the requests before the bad one still go out, if they fit now.
            flush(peer);
            closePeer(peer);
            return;
        }
    }
    // This round's share is used up; the rest waits for the next round.
    if (peer.connection.hasWholeMessage()) {
        dispatcher_.markReady(peer.id);
    }
}

void Daemon::queue(Peer& to, uint32_t type, const Parcel& payload, UniqueFd fd, Charge first,
                   Charge second, UniqueFd watch) {
    to.connection.queue(type, {}, wire::bytesOf(payload), std::move(fd));
    if (to.delivery.noteQueued(nowMs(), std::move(first), std::move(second), std::move(watch))) {
        settle(to);
    }
    account(to);
    dispatcher_.touch(to.id);
}

void Daemon::flush(Peer& peer) {
    if (peer.closed || !peer.connection.hasPendingOutput()) {
        return;
    }
    bool wasBacklogged = peer.backlogged();
    if (peer.connection.send() != 0) {
        closePeer(peer);
        return;
    }
    settle(peer);
    account(peer);
    dispatcher_.touch(peer.id);
    if (peer.backlogged()) {
        return;
    }
    wakeWaiters(peer);
    if (wasBacklogged && peer.hasRequest()) {
        dispatcher_.markReady(peer.id);
    }
}

void Daemon::settle(Peer& peer) {
    if (int64_t due = peer.delivery.settle(peer.connection, nowMs()); due != 0) {
        unreadChecks_.emplace(due, peer.id);
    }
}

void Daemon::account(Peer& peer) {
    const User& user = *peer.user();
    const User* pool = user.pool().get();
    Fullness userWas = fullness(&user);
    Fullness poolWas = fullness(pool);
    size_t input = 0;
    size_t output = 0;
    if (!peer.closed) {
        const Connection& connection = peer.connection;
        input = connection.bufferedInputBytes() +
                (peer.deferred ? peer.deferred->payload.capacity() : 0);
        output = connection.pendingOutputBytes() +
                 connection.pendingOutputMessages() * kQueuedMessageCost;
    }
    peer.input.force(input);
    peer.output.force(output);
    // Peers paused for either kind of room try again once one of them has some: every uid's
    // when the room came in what all other uids share.
    if (roomCame(poolWas, fullness(pool))) {
        for (auto& [uid, ids] : std::exchange(paused_, {})) {
            resume(ids);
        }
    } else if (roomCame(userWas, fullness(&user))) {
        auto paused = paused_.find(user.uid());
        if (paused != paused_.end()) {
            std::vector<PeerId> ids = std::move(paused->second);
            paused_.erase(paused);
            resume(ids);
        }
    }
}

Daemon::Fullness Daemon::fullness(const User* user) {
    if (user == nullptr) {
        return {};
    }
    return {user->full(Resource::kInputBytes), user->full(Resource::kOutputBytes)};
}

bool Daemon::roomCame(Fullness before, Fullness after) {
    return (before.input && !after.input) || (before.output && !after.output);
}

void Daemon::resume(const std::vector<PeerId>& ids) {
    for (PeerId id : ids) {
        if (Peer* other = find(id); other != nullptr && !other->closed) {
            other->paused = false;
            dispatcher_.touch(id);
            if (other->hasRequest()) {
                dispatcher_.markReady(id);
            }
        }
    }
}

void Daemon::pause(Peer& peer) {
    if (!peer.paused) {
        peer.paused = true;
        paused_[peer.user()->uid()].push_back(peer.id);
    }
}

void Daemon::arm(Peer& peer) {
    if (peer.closed) {
        return;
    }
    uint32_t wanted = peer.connection.hasPendingOutput() ? uint32_t{EPOLLOUT} : 0;
    if (peer.takesInput()) {
        if (peer.user()->full(Resource::kInputBytes)) {
            pause(peer);
        } else {
            wanted |= EPOLLIN;
        }
    }
    dispatcher_.arm(peer.connection.fd(), peer.id, wanted);
}

void Daemon::wakeWaiters(Peer& peer) {
    for (PeerId id : std::exchange(peer.waiters, {})) {
        dispatcher_.markReady(id);
    }
}

bool Daemon::peerIsGone(Peer& peer) {
    pollfd probe{peer.connection.fd(), 0, 0};
    if (::poll(&probe, 1, 0) == 1 && (probe.revents & (POLLHUP | POLLERR)) != 0) {
        closePeer(peer);
        return true;
    }
    return false;
}

void Daemon::closePeer(Peer& peer) {
    if (peer.closed) {
        return;
    }
    peer.closed = true;
    // Its place goes back at once: a connection accepted later in this round may take it.
    peer.slot.force(0);
    peer.socket.force(0);
    requests_.registry().removePeer(peer.id);
    peer.names.force(0);
    for (PeerId id : peer.hosts) {
        if (Peer* holder = find(id)) {
            holder->clients.erase(peer.id);
        }
    }
    for (PeerId id : peer.clients) {
        if (Peer* client = find(id)) {
            client->hosts.erase(peer.id);
            client->links.force(client->hosts.size());
        }
    }
    peer.hosts.clear();
    peer.clients.clear();
    peer.links.force(0);
    wakeWaiters(peer);
    dispatcher_.remove(peer.connection.fd(), peer.id);
    // Its buffers go back now, so that its uid's other peers may go on in this round.
    account(peer);
    closed_.push_back(peer.id);
}

}  // namespace corvane
