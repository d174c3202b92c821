// The service manager's event loop: registrations, lookups with descriptor passing, listings.
#include "Daemon.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <vector>

#include "Messages.h"
#include "Wire.h"

namespace corvane {

namespace {

// A peer that stops reading is not read from either once this much waits for it: its memory
// and the descriptors queued for it stay bounded.
constexpr size_t kMaxBacklogBytes = 1u << 20;
constexpr size_t kMaxBacklogMessages = 256;
constexpr int kMaxAcceptsPerRound = 64;
// When the process runs out of descriptors, accepting pauses instead of spinning.
constexpr int64_t kAcceptPauseMs = 100;
constexpr short kClosingEvents = POLLHUP | POLLERR;
constexpr int kTransactionSendBuffer = 1 << 20;
// connectTo's answer when the holder must drain before the lookup can go on.
constexpr int32_t kLater = 1;

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

struct Daemon::Peer {
    Peer(PeerId peerId, UniqueFd fd, uid_t peerUid, gid_t peerGid)
        : id(peerId),
          connection(std::move(fd), Connection::Limits{wire::kMaxManagerRequest, 0}),
          uid(peerUid),
          gid(peerGid) {}

    bool backlogged() const {
        return connection.pendingOutputBytes() >= kMaxBacklogBytes ||
               connection.pendingOutputMessages() >= kMaxBacklogMessages;
    }
    // Whether the next request can be taken on now.
    bool ready() const { return !closed && !backlogged() && !deferred; }

    PeerId id;
    Connection connection;
    uid_t uid;
    gid_t gid;
    Caller caller;
    std::set<PeerId> connectedHosts;
    bool closed = false;
    // A lookup waiting for its service's process to take the connections queued for it.
    std::optional<Message> deferred;
};

Daemon::Daemon(UniqueFd listener) : listener_(std::move(listener)) {}
Daemon::~Daemon() = default;

int32_t Daemon::run(int stopFd) {
    while (runOnce(stopFd, -1)) {
    }
    return pollFailure_;
}

void Daemon::addPeer(UniqueFd fd, uid_t uid, gid_t gid) {
    PeerId id = nextPeerId_++;
    peers_.emplace(id, std::make_unique<Peer>(id, std::move(fd), uid, gid));
}

void Daemon::setRegistrationCheck(RegistrationCheck check) {
    registrationCheck_ = std::move(check);
}

void Daemon::watch(int fd, std::function<void()> onReadable) {
    watched_.push_back({fd, std::move(onReadable)});
}

bool Daemon::runOnce(int stopFd, int timeoutMs) {
    std::vector<pollfd> polled;
    std::vector<Peer*> order;
    polled.reserve(peers_.size() + watched_.size() + 2);
    order.reserve(peers_.size());
    polled.push_back({stopFd, POLLIN, 0});
    int64_t pausedFor = acceptPausedUntilMs_ - nowMs();
    bool accepting = listener_ && pausedFor <= 0;
    polled.push_back({accepting ? listener_.get() : -1, POLLIN, 0});
    if (listener_ && !accepting && (timeoutMs < 0 || pausedFor < timeoutMs)) {
        timeoutMs = static_cast<int>(pausedFor);
    }
    for (const Watched& watched : watched_) {
        polled.push_back({watched.fd, POLLIN, 0});
    }
    const size_t firstPeer = polled.size();
    for (auto& [id, peer] : peers_) {
        bool readable = peer->ready();
        if (readable && peer->connection.hasWholeMessage()) {
            timeoutMs = 0;  // whole requests are already waiting
        }
        short events = static_cast<short>((readable ? POLLIN : 0) |
                                          (peer->connection.hasPendingOutput() ? POLLOUT : 0));
        polled.push_back({peer->connection.fd(), events, 0});
        order.push_back(peer.get());
    }
    if (::poll(polled.data(), polled.size(), timeoutMs) < 0) {
        if (errno == EINTR) {
            return true;
        }
        pollFailure_ = -errno;
        return false;
    }
    if (polled[0].revents != 0) {
        return false;
    }
    for (size_t i = 0; i < watched_.size(); ++i) {
        if (polled[i + 2].revents != 0) {
            watched_[i].onReadable();
        }
    }
    // Departures first, so that nothing handled in this round still sees a dead peer's names.
    for (size_t i = 0; i < order.size(); ++i) {
        if ((polled[firstPeer + i].revents & kClosingEvents) != 0) {
            servicePeer(*order[i]);
        }
    }
    for (size_t i = 0; i < order.size(); ++i) {
        Peer& peer = *order[i];
        bool buffered = peer.connection.hasWholeMessage() && peer.ready();
        if (!peer.closed && (polled[firstPeer + i].revents != 0 || buffered)) {
            servicePeer(peer);
        }
    }
    // Services that took their queued connections in this round let deferred lookups go on.
    for (Peer* peer : order) {
        if (!peer->closed && peer->deferred) {
            processRequests(*peer);
            if (!peer->closed && peer->connection.send() != 0) {
                closePeer(*peer);
            }
        }
    }
    if (polled[1].revents != 0) {
        acceptPeers();
    }
    std::erase_if(peers_, [](const auto& entry) { return entry.second->closed; });
    return true;
}

void Daemon::acceptPeers() {
    for (int i = 0; i < kMaxAcceptsPerRound; ++i) {
        UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!fd) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                acceptPausedUntilMs_ = nowMs() + kAcceptPauseMs;
            }
            return;
        }
        ucred credentials{};
        socklen_t length = sizeof(credentials);
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) {
            addPeer(std::move(fd), credentials.uid, credentials.gid);
            peers_.at(nextPeerId_ - 1)->caller =
                Caller{credentials.uid, credentials.gid, credentials.pid};
        }
    }
}

void Daemon::servicePeer(Peer& peer) {
    if (peer.closed) {
        return;
    }
    int32_t received = peer.connection.receive();
    processRequests(peer);
    if (!peer.closed && (received != 0 || peer.connection.send() != 0)) {
        closePeer(peer);
    }
}

void Daemon::processRequests(Peer& peer) {
    while (!peer.closed && !peer.backlogged()) {
        Message message;
        if (peer.deferred) {
            message = std::move(*peer.deferred);
            peer.deferred.reset();
        } else if (int32_t taken = peer.connection.takeMessage(&message); taken == 0) {
            return;
        } else if (taken < 0) {
            message.type = 0;  // handled below as the protocol error it is
        }
        Handled handled = handle(peer, message);
        if (handled == Handled::kLater) {
            peer.deferred = std::move(message);
            return;
        }
        if (handled == Handled::kInvalid) {
            // Answers to the requests before the bad one still go out, if they fit now.
            (void)peer.connection.send();
            closePeer(peer);
        }
    }
}

Daemon::Handled Daemon::handle(Peer& peer, const Message& message) {
    switch (message.type) {
        case wire::kRegister: {
            std::optional<wire::RegisterRequest> request = wire::decodeRegister(message.payload);
            if (!request) {
                return Handled::kInvalid;
            }
            // A holder that has died but is not yet reaped must not keep its name from others.
            if (const Registration* held = registry_.find(request->name);
                held != nullptr && held->peer != peer.id) {
                peerIsGone(*peers_.at(held->peer));
            }
            int32_t status =
                registrationCheck_ && !registrationCheck_(peer.uid, peer.gid, request->name)
                    ? -EACCES
                    : registry_.add(request->name, peer.id, peer.uid, request->objectId);
            peer.connection.queue(wire::kRegisterReply, {},
                                  wire::bytesOf(wire::encodeStatus(status)));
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

Daemon::Handled Daemon::lookup(Peer& client, const Message& message) {
    std::optional<String16> name = wire::decodeLookup(message.payload);
    if (!name) {
        return Handled::kInvalid;
    }
    UniqueFd clientEnd;
    const Registration* registration = registry_.find(*name);
    wire::LookupAnswer answer;
    if (registration != nullptr) {
        answer.host = registration->peer;
        answer.objectId = registration->objectId;
        if (client.connectedHosts.contains(registration->peer) &&
            (message.arg0 & wire::kLookupFresh) == 0) {
            client.connection.queue(wire::kLookupReply, {},
                                    wire::bytesOf(wire::encodeLookupAnswer(answer)));
            return Handled::kDone;
        }
    }
    int32_t status = connectTo(client, *name, &clientEnd);
    if (status == kLater) {
        return Handled::kLater;
    }
    answer.status = status;
    answer.hasConnection = status == 0;
    if (status == 0)
        client.connectedHosts.insert(answer.host);
    client.connection.queue(wire::kLookupReply, {}, wire::bytesOf(wire::encodeLookupAnswer(answer)),
                            std::move(clientEnd));
    return Handled::kDone;
}

int32_t Daemon::connectTo(Peer& client, const String16& name, UniqueFd* clientEnd) {
    const Registration* registration = registry_.find(name);
    if (registration == nullptr) {
        return -ENOENT;
    }
    Peer& holder = *peers_.at(registration->peer);
    int32_t objectId = registration->objectId;
    if (holder.id != client.id && peerIsGone(holder)) {
        return -ENOENT;
    }
    if (holder.backlogged()) {
        // The client waits for its service, as it would for any answer from it; a holder
        // that never drains leaves it to its own timeout.
        return holder.id == client.id ? -EBUSY : kLater;
    }
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) < 0) {
        return -errno;
    }
    // Larger send buffers let a big parcel cross in fewer wake-ups; the kernel caps the size
    // at what the system allows, and failing to raise it costs only speed.
    for (int end : ends) {
        ::setsockopt(end, SOL_SOCKET, SO_SNDBUF, &kTransactionSendBuffer,
                     sizeof(kTransactionSendBuffer));
    }
    clientEnd->reset(ends[0]);
    (void)objectId;
    holder.connection.queue(wire::kConnect, {}, wire::bytesOf(wire::encodeConnect(client.caller)),
                            UniqueFd(ends[1]));
    if (&holder != &client && holder.connection.send() != 0) {
        closePeer(holder);
        clientEnd->reset();
        return -ENOENT;
    }
    return 0;
}

Daemon::Handled Daemon::enumerate(Peer& peer, const Message& message) {
    std::optional<wire::EnumerateRequest> request = wire::decodeEnumerate(message.payload);
    if (!request) {
        return Handled::kInvalid;
    }
    bool more = false;
    std::vector<const String16*> names = registry_.page(
        request->fromStart, request->after, wire::kMaxEnumeratePage, wire::enumeratedSize, &more);
    peer.connection.queue(wire::kEnumerateReply, {},
                          wire::bytesOf(wire::encodeEnumeratePage(names, more)));
    return Handled::kDone;
}

bool Daemon::peerIsGone(Peer& peer) {
    pollfd probe{peer.connection.fd(), 0, 0};
    if (::poll(&probe, 1, 0) == 1 && (probe.revents & kClosingEvents) != 0) {
        closePeer(peer);
        return true;
    }
    return false;
}

void Daemon::closePeer(Peer& peer) {
    registry_.removePeer(peer.id);
    peer.closed = true;
}

}  // namespace corvane
