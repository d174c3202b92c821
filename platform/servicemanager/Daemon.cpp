// The service manager's event loop: registrations, lookups that hand over connections to holders,
// listings, and what each uid may make it hold.
#include "Daemon.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>

#include "Messages.h"
#include "Wire.h"
#include "corvane/ServiceHost.h"

namespace corvane {

namespace {

// A peer whose answers back up this far is not served until it reads some.
constexpr size_t kMaxBacklogBytes = 1u << 20;
constexpr size_t kMaxBacklogMessages = 256;
// Requests of one peer handled in one round before the others get their turn.
constexpr int kRequestsPerRound = 64;
constexpr int kMaxAcceptsPerRound = 64;
constexpr int kMaxEventsPerRound = 256;
// When the process runs out of descriptors, accepting pauses instead of spinning.
constexpr int64_t kAcceptPauseMs = 100;
// A holder that has left what was sent to it unread this long gets no more until it reads;
// lookups of it wait for that, looking again every kDrainPollMs, and are refused once it has
// read nothing for kHolderDrainWaitMs.
constexpr int64_t kHolderPromptMs = 50;
constexpr int64_t kDrainPollMs = 10;
constexpr int64_t kHolderDrainWaitMs = 1000;
constexpr int kTransactionSendBuffer = 1 << 20;
// How often to look whether a peer has read the descriptors sent to it: soon at first, then
// less often while it does not.
constexpr int64_t kFirstUnreadCheckMs = 10;
constexpr int64_t kMaxUnreadCheckMs = 1000;
// What a queued message costs beyond its bytes: its place in the queue.
constexpr size_t kQueuedMessageCost = 96;
constexpr uint64_t kStopTag = ~uint64_t{0};
constexpr uint64_t kListenerTag = kStopTag - 1;
constexpr uint64_t kWatchTag = uint64_t{1} << 63;  // peer ids stay below it
constexpr uint32_t kClosingEvents = EPOLLHUP | EPOLLERR;

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

size_t descriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return SIZE_MAX;
    }
    return limit.rlim_cur;
}

}  // namespace

struct Daemon::Peer {
    Peer(PeerId peerId, UniqueFd fd, const Caller& peerCaller, Charge connectionCharge,
         Charge socketCharge)
        : id(peerId),
          connection(std::move(fd), Connection::Limits{wire::kMaxManagerRequest, 0}),
          caller(peerCaller),
          slot(std::move(connectionCharge)),
          socket(std::move(socketCharge)),
          input(slot.user(), Resource::kInputBytes),
          output(slot.user(), Resource::kOutputBytes),
          names(slot.user(), Resource::kNames),
          links(slot.user(), Resource::kLinks) {}

    const std::shared_ptr<User>& user() const { return slot.user(); }
    bool backlogged() const {
        return connection.pendingOutputBytes() >= kMaxBacklogBytes ||
               connection.pendingOutputMessages() >= kMaxBacklogMessages;
    }
    // Whether more of its input is wanted, bounds of its uid aside: nothing it sent waits to be
    // handled, and it reads what it is answered.
    bool takesInput() const {
        return !paused && !deferred && !backlogged() && !connection.hasWholeMessage();
    }

    // Charges that last as long as a queued message and then until the peer has read it: a
    // descriptor in flight is still this process's, and counts against its limits.
    struct Pinned {
        uint64_t message;  // its number among the messages queued on this connection
        Charge first;
        Charge second;
        // For a holder's end: a copy kept to end the new connection if the holder has not
        // taken it in time, so that its client is not left waiting on it.
        UniqueFd watch;
        int64_t queuedAtMs;
    };

    PeerId id;
    Connection connection;
    Caller caller;
    Charge slot;
    Charge socket;
    Charge input;
    Charge output;
    Charge names;
    Charge links;
    std::vector<Pinned> pinned;
    uint64_t queuedMessages = 0;
    int64_t unreadWaitMs = 0;  // the wait before the next look at what it has not read
    int64_t nextCheckMs = 0;   // when that look is due; 0 when none is

    std::unordered_set<PeerId> hosts;    // holders this peer was given a connection to
    std::unordered_set<PeerId> clients;  // peers given a connection to this one
    std::vector<PeerId> waiters;         // peers whose lookup waits for this one to drain
    std::optional<Message> deferred;     // a lookup waiting for its holder
    Charge deferredLookup;
    int64_t unreadSinceMs = 0;  // since when it has left something unread; 0 when it has not
    int lastUnread = 0;         // what the kernel held unread for it when last looked at
    uint32_t armed = 0;
    bool closed = false;
    bool ready = false;
    bool touched = false;
    bool paused = false;
};

Daemon::Daemon(UniqueFd listener)
    : listener_(std::move(listener)), users_(defaultQuotas(descriptorLimit())) {
    epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_) {
        pollFailure_ = -errno;
        return;
    }
    if (listener_) {
        listen(listener_.get(), kListenerTag, EPOLLIN);
    }
}

Daemon::~Daemon() = default;

void Daemon::listen(int fd, uint64_t tag, uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = tag;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) < 0 && pollFailure_ == 0) {
        pollFailure_ = -errno;
    }
}

int32_t Daemon::run(int stopFd) {
    while (runOnce(stopFd, -1)) {
    }
    return pollFailure_;
}

void Daemon::addPeer(UniqueFd fd, const Caller& caller) {
    std::shared_ptr<User> user = users_.user(caller.uid);
    Charge slot(user, Resource::kConnections);
    Charge socket(user, Resource::kDescriptors);
    if (!epoll_ || !slot.resize(1) || !socket.resize(1)) {
        return;
    }
    PeerId id = nextPeerId_++;
    auto peer =
        std::make_unique<Peer>(id, std::move(fd), caller, std::move(slot), std::move(socket));
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = id;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, peer->connection.fd(), &event) < 0) {
        return;
    }
    peer->armed = EPOLLIN;
    peers_.emplace(id, std::move(peer));
}

void Daemon::setRegistrationCheck(RegistrationCheck check) {
    registrationCheck_ = std::move(check);
}

void Daemon::watch(int fd, std::function<void()> onReadable) {
    watches_.push_back(std::move(onReadable));
    listen(fd, kWatchTag | (watches_.size() - 1), EPOLLIN);
}

Daemon::Peer* Daemon::find(PeerId id) {
    auto it = peers_.find(id);
    return it == peers_.end() ? nullptr : it->second.get();
}

bool Daemon::runOnce(int stopFd, int timeoutMs) {
    if (pollFailure_ == 0 && stopFd != stopFd_) {
        if (stopFd_ >= 0) {
            ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, stopFd_, nullptr);
        }
        stopFd_ = stopFd;
        if (stopFd >= 0) {
            listen(stopFd, kStopTag, EPOLLIN);
        }
    }
    if (pollFailure_ != 0) {
        return false;
    }
    int64_t now = nowMs();
    if (acceptPausedUntilMs_ != 0 && now >= acceptPausedUntilMs_) {
        acceptPausedUntilMs_ = 0;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = kListenerTag;
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listener_.get(), &event);
    }
    epoll_event events[kMaxEventsPerRound];
    int count = ::epoll_wait(epoll_.get(), events, kMaxEventsPerRound,
                             ready_.empty() ? nextTimeout(timeoutMs, now) : 0);
    if (count < 0) {
        if (errno == EINTR) {
            return true;
        }
        pollFailure_ = -errno;
        return false;
    }
    for (int i = 0; i < count; ++i) {
        if (events[i].data.u64 == kStopTag) {
            return false;
        }
    }
    // Departures first, so that nothing handled in this round still sees a dead peer's names.
    for (int i = 0; i < count; ++i) {
        if (events[i].data.u64 < kWatchTag && (events[i].events & kClosingEvents) != 0) {
            if (Peer* peer = find(events[i].data.u64)) {
                closePeer(*peer);
            }
        }
    }
    for (int i = 0; i < count; ++i) {
        uint64_t tag = events[i].data.u64;
        if (tag == kListenerTag) {
            acceptPeers();
        } else if (tag >= kWatchTag) {
            watches_[tag - kWatchTag]();
        } else if (Peer* peer = find(tag); peer != nullptr && !peer->closed) {
            servicePeer(*peer, events[i].events);
        }
    }
    expireWaits(nowMs());
    serveReady();
    for (PeerId id : std::exchange(touched_, {})) {
        if (Peer* peer = find(id)) {
            peer->touched = false;
            arm(*peer);
        }
    }
    for (PeerId id : std::exchange(closed_, {})) {
        peers_.erase(id);
    }
    return true;
}

int Daemon::nextTimeout(int timeoutMs, int64_t now) const {
    int64_t timeout = timeoutMs;
    auto consider = [&](int64_t at) {
        int64_t left = std::max<int64_t>(at - now, 0);
        if (timeout < 0 || left < timeout) {
            timeout = left;
        }
    };
    if (!waits_.empty()) {
        consider(waits_.top().first);
    }
    if (!unreadChecks_.empty()) {
        consider(unreadChecks_.top().first);
    }
    if (acceptPausedUntilMs_ != 0) {
        consider(acceptPausedUntilMs_);
    }
    return static_cast<int>(std::min<int64_t>(timeout, INT_MAX));
}

void Daemon::acceptPeers() {
    for (int i = 0; i < kMaxAcceptsPerRound; ++i) {
        UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                acceptPausedUntilMs_ = nowMs() + kAcceptPauseMs;
                epoll_event event{};
                event.data.u64 = kListenerTag;
                ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, listener_.get(), &event);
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
    touch(peer);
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
        Handled result = handle(peer, message);
        if (result == Handled::kLater) {
            peer.deferred = std::move(message);
        }
        account(peer);
        if (result == Handled::kLater) {
            return;
        }
        if (result == Handled::kInvalid) {
            // Answers to the requests before the bad one still go out, if they fit now.
            flush(peer);
            closePeer(peer);
            return;
        }
    }
    // This round's share is used up; the rest waits for the next round.
    if (peer.connection.hasWholeMessage()) {
        markReady(peer);
    }
}

Daemon::Handled Daemon::handle(Peer& peer, const Message& message) {
    switch (message.type) {
        case wire::kRegister: {
            std::optional<wire::RegisterRequest> request = wire::decodeRegister(message.payload);
            if (!request) {
                return Handled::kInvalid;
            }
            queue(peer, wire::kRegisterReply, wire::encodeStatus(registerName(peer, *request)));
            return Handled::kDone;
        }
        case wire::kLookup:
            return lookup(peer, message);
        case wire::kEnumerate:
            return enumerate(peer, message);
        default:
            return Handled::kInvalid;
    }
}

int32_t Daemon::registerName(Peer& peer, const wire::RegisterRequest& request) {
    const String16& name = request.name;
    if (!isValidServiceName(name)) {
        return -EINVAL;
    }
    if (registrationCheck_ && !registrationCheck_(peer.caller.uid, peer.caller.gid, name)) {
        return -EACCES;
    }
    std::optional<Registry::Holder> held = registry_.find(name);
    // A holder that has died but is not yet reaped must not keep its name from others.
    if (held && held->peer != peer.id) {
        if (Peer* holder = find(held->peer); holder != nullptr && peerIsGone(*holder)) {
            held.reset();
        }
    }
    if (int32_t status = registry_.check(name, peer.id, peer.caller.uid); status != 0) {
        return status;
    }
    // A name passing between two peers of one uid leaves that uid's count as it was.
    Peer* previous = held && held->peer != peer.id ? find(held->peer) : nullptr;
    bool adds = !held || (previous != nullptr && previous->user() != peer.user());
    if (adds && !peer.names.resize(peer.names.amount() + 1)) {
        return -ENOSPC;
    }
    int32_t status = registry_.add(name, peer.id, peer.caller.uid, request.objectId);
    if (previous != nullptr) {
        previous->names.force(registry_.namesOf(previous->id));
    }
    peer.names.force(registry_.namesOf(peer.id));
    return status;
}

Daemon::Handled Daemon::lookup(Peer& client, const Message& message) {
    std::optional<String16> name = wire::decodeLookup(message.payload);
    if (!name || (message.arg0 & ~wire::kLookupFresh) != 0) {
        return Handled::kInvalid;
    }
    // A lookup that waited for its holder keeps the place it took.
    Charge waiting = std::move(client.deferredLookup);
    wire::LookupAnswer answer;
    std::optional<Registry::Holder> held;
    if (isValidServiceName(*name)) {
        held = registry_.find(*name);
    } else {
        answer.status = -EINVAL;
    }
    Peer* holder = held ? find(held->peer) : nullptr;
    if (answer.status == 0 && (holder == nullptr || (holder != &client && peerIsGone(*holder)))) {
        answer.status = -ENOENT;
    }
    if (answer.status != 0) {
        answerLookup(client, answer);
        return Handled::kDone;
    }
    answer.host = holder->id;
    answer.objectId = held->objectId;
    bool fresh = (message.arg0 & wire::kLookupFresh) != 0;
    if (!fresh && client.hosts.contains(holder->id)) {
        answerLookup(client, answer);
        return Handled::kDone;
    }
    int64_t now = nowMs();
    int64_t unreadFor = 0;
    // A holder's own lookups cannot wait for it to read.
    if (holder != &client) {
        noteReading(*holder, now);
        unreadFor = holder->unreadSinceMs == 0 ? 0 : now - holder->unreadSinceMs;
    }
    if (holder->backlogged() || unreadFor >= kHolderPromptMs) {
        if (waiting.amount() == 0) {
            waiting = Charge(client.user(), Resource::kLookups);
            (void)waiting.resize(1);
        }
        if (holder == &client || unreadFor >= kHolderDrainWaitMs || waiting.amount() == 0) {
            answerLookup(client, wire::LookupAnswer{-EAGAIN, 0, 0, false});
            return Handled::kDone;
        }
        client.deferredLookup = std::move(waiting);
        // The lookup is looked at again every few milliseconds; its client is listed once.
        if (std::find(holder->waiters.begin(), holder->waiters.end(), client.id) ==
            holder->waiters.end()) {
            holder->waiters.push_back(client.id);
        }
        waits_.emplace(std::min(holder->unreadSinceMs + kHolderDrainWaitMs, now + kDrainPollMs),
                       client.id);
        return Handled::kLater;
    }
    if (waiting.amount() == 0) {
        waiting = Charge(client.user(), Resource::kLookups);
        if (!waiting.resize(1)) {
            answerLookup(client, wire::LookupAnswer{-EAGAIN, 0, 0, false});
            return Handled::kDone;
        }
    }
    client.deferredLookup = std::move(waiting);
    if (int32_t status = handOver(client, *holder, answer); status != 0) {
        client.deferredLookup = Charge();
        answerLookup(client, wire::LookupAnswer{status, 0, 0, false});
    }
    return Handled::kDone;
}

int32_t Daemon::handOver(Peer& client, Peer& holder, const wire::LookupAnswer& answer) {
    Charge clientEnd(client.user(), Resource::kDescriptors);
    Charge holderEnd(client.user(), Resource::kDescriptors);  // the end and its watch
    // The holder's uid answers for what waits in its queue too, so that holders which never
    // drain cannot pin other uids' descriptors beyond their own bound.
    Charge holderQueue(holder.user(), Resource::kDescriptors);
    bool sameUser = holder.user() == client.user();
    if (!clientEnd.resize(1) || !holderEnd.resize(2) || (!sameUser && !holderQueue.resize(2))) {
        return -EAGAIN;
    }
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) < 0) {
        return -EAGAIN;
    }
    UniqueFd clientFd(ends[0]);
    UniqueFd holderFd(ends[1]);
    UniqueFd watch(::fcntl(ends[1], F_DUPFD_CLOEXEC, 0));
    if (!watch) {
        return -EAGAIN;
    }
    // Larger send buffers let a big parcel cross in fewer wake-ups; the kernel caps the size
    // at what the system allows, and failing to raise it costs only speed.
    for (int end : ends) {
        ::setsockopt(end, SOL_SOCKET, SO_SNDBUF, &kTransactionSendBuffer,
                     sizeof(kTransactionSendBuffer));
    }
    queue(holder, wire::kConnect, wire::encodeConnect(client.caller), std::move(holderFd),
          std::move(holderEnd), std::move(holderQueue), std::move(watch));
    if (&holder != &client) {
        flush(holder);
        if (holder.closed) {
            return -ENOENT;
        }
    }
    wire::LookupAnswer handed = answer;
    handed.hasConnection = true;
    queue(client, wire::kLookupReply, wire::encodeLookupAnswer(handed), std::move(clientFd),
          std::move(client.deferredLookup), std::move(clientEnd));
    // A peer that may remember no more holders simply gets a new connection each time.
    if (!client.hosts.contains(holder.id) && client.links.resize(client.links.amount() + 1)) {
        client.hosts.insert(holder.id);
        holder.clients.insert(client.id);
    }
    return 0;
}

void Daemon::answerLookup(Peer& client, const wire::LookupAnswer& answer) {
    queue(client, wire::kLookupReply, wire::encodeLookupAnswer(answer));
}

Daemon::Handled Daemon::enumerate(Peer& peer, const Message& message) {
    std::optional<wire::EnumerateRequest> request = wire::decodeEnumerate(message.payload);
    if (!request) {
        return Handled::kInvalid;
    }
    bool more = false;
    std::vector<String16> names = registry_.page(
        request->fromStart, request->after, wire::kMaxEnumeratePage, wire::enumeratedSize, &more);
    queue(peer, wire::kEnumerateReply, wire::encodeEnumeratePage(names, more));
    return Handled::kDone;
}

void Daemon::queue(Peer& to, uint32_t type, const Parcel& payload, UniqueFd fd, Charge first,
                   Charge second, UniqueFd watch) {
    to.connection.queue(type, {}, wire::bytesOf(payload), std::move(fd));
    ++to.queuedMessages;
    if (to.unreadSinceMs == 0) {
        to.unreadSinceMs = nowMs();
    }
    if (first.amount() > 0 || second.amount() > 0 || watch) {
        to.pinned.push_back(Peer::Pinned{to.queuedMessages, std::move(first), std::move(second),
                                         std::move(watch), nowMs()});
        settle(to);
    }
    account(to);
    touch(to);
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
    touch(peer);
    if (peer.backlogged()) {
        return;
    }
    for (PeerId id : std::exchange(peer.waiters, {})) {
        if (Peer* waiter = find(id)) {
            markReady(*waiter);
        }
    }
    if (wasBacklogged && (peer.deferred || peer.connection.hasWholeMessage())) {
        markReady(peer);
    }
}

void Daemon::settle(Peer& peer) {
    if (peer.pinned.empty()) {
        return;
    }
    int64_t now = nowMs();
    uint64_t sent = peer.queuedMessages - peer.connection.pendingOutputMessages();
    // Entries are kept in the order they were queued, so numbers and times both ascend.
    auto unsent =
        std::partition_point(peer.pinned.begin(), peer.pinned.end(),
                             [sent](const Peer::Pinned& held) { return held.message <= sent; });
    int unread = 0;
    if (unsent != peer.pinned.begin() &&
        (::ioctl(peer.connection.fd(), SIOCOUTQ, &unread) != 0 || unread == 0)) {
        unsent = peer.pinned.erase(peer.pinned.begin(), unsent);
        peer.unreadWaitMs = 0;
    }
    int64_t due = INT64_MAX;
    if (unsent != peer.pinned.begin()) {
        peer.unreadWaitMs =
            std::clamp(2 * peer.unreadWaitMs, kFirstUnreadCheckMs, kMaxUnreadCheckMs);
        due = now + peer.unreadWaitMs;
    }
    for (Peer::Pinned& held : peer.pinned) {
        if (!held.watch) {
            continue;
        }
        if (now - held.queuedAtMs < kHolderDrainWaitMs) {
            due = std::min(due, held.queuedAtMs + kHolderDrainWaitMs);
            break;  // every later one was queued later still
        }
        ::shutdown(held.watch.get(), SHUT_RDWR);
        held.watch.reset();
    }
    if (due != INT64_MAX && (peer.nextCheckMs == 0 || due < peer.nextCheckMs)) {
        peer.nextCheckMs = due;
        unreadChecks_.emplace(due, peer.id);
    }
}

void Daemon::noteReading(Peer& peer, int64_t now) {
    int unread = 0;
    if (peer.unreadSinceMs == 0 || ::ioctl(peer.connection.fd(), SIOCOUTQ, &unread) != 0) {
        return;
    }
    if (unread == 0 && !peer.connection.hasPendingOutput()) {
        peer.unreadSinceMs = 0;
    } else if (unread < peer.lastUnread) {
        peer.unreadSinceMs = now;  // it read some: it is slow, not stuck
    }
    peer.lastUnread = unread;
}

void Daemon::account(Peer& peer) {
    const User& user = *peer.user();
    bool inputWasFull = user.full(Resource::kInputBytes);
    bool outputWasFull = user.full(Resource::kOutputBytes);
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
    // Peers paused for either kind of room try again once one of them has some.
    if (!(inputWasFull && !user.full(Resource::kInputBytes)) &&
        !(outputWasFull && !user.full(Resource::kOutputBytes))) {
        return;
    }
    auto paused = paused_.find(user.uid());
    if (paused == paused_.end()) {
        return;
    }
    std::vector<PeerId> ids = std::move(paused->second);
    paused_.erase(paused);
    for (PeerId id : ids) {
        if (Peer* other = find(id); other != nullptr && !other->closed) {
            other->paused = false;
            touch(*other);
            if (other->deferred || other->connection.hasWholeMessage()) {
                markReady(*other);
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

void Daemon::markReady(Peer& peer) {
    if (!peer.ready && !peer.closed) {
        peer.ready = true;
        ready_.push_back(peer.id);
    }
}

void Daemon::touch(Peer& peer) {
    if (!peer.touched && !peer.closed) {
        peer.touched = true;
        touched_.push_back(peer.id);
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
    if (wanted != peer.armed) {
        epoll_event event{};
        event.events = wanted;
        event.data.u64 = peer.id;
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, peer.connection.fd(), &event) == 0) {
            peer.armed = wanted;
        }
    }
}

void Daemon::serveReady() {
    for (PeerId id : std::exchange(ready_, {})) {
        Peer* peer = find(id);
        if (peer == nullptr) {
            continue;
        }
        peer->ready = false;
        if (!peer->closed) {
            touch(*peer);
            processRequests(*peer);
            flush(*peer);
        }
    }
}

void Daemon::expireWaits(int64_t now) {
    while (!waits_.empty() && waits_.top().first <= now) {
        PeerId id = waits_.top().second;
        waits_.pop();
        if (Peer* peer = find(id); peer != nullptr && peer->deferred) {
            markReady(*peer);
        }
    }
    while (!unreadChecks_.empty() && unreadChecks_.top().first <= now) {
        auto [due, id] = unreadChecks_.top();
        unreadChecks_.pop();
        // An earlier look made this one needless.
        if (Peer* peer = find(id); peer != nullptr && !peer->closed && peer->nextCheckMs == due) {
            peer->nextCheckMs = 0;
            settle(*peer);
        }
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
    registry_.removePeer(peer.id);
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
    for (PeerId id : std::exchange(peer.waiters, {})) {
        if (Peer* waiter = find(id)) {
            markReady(*waiter);
        }
    }
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, peer.connection.fd(), nullptr);
    // Its buffers go back now, so that its uid's other peers may go on in this round.
    account(peer);
    closed_.push_back(peer.id);
}

}  // namespace corvane
