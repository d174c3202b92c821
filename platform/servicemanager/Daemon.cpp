// The service manager's event loop: registrations, lookups with descriptor passing, listings.
#include "Daemon.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

struct Daemon::Peer {
    Peer(PeerId peerId, UniqueFd fd, uid_t peerUid)
        : id(peerId),
          connection(std::move(fd), Connection::Limits{wire::kMaxManagerRequest, 0}),
          uid(peerUid) {}

    bool backlogged() const {
        return connection.pendingOutputBytes() >= kMaxBacklogBytes ||
               connection.pendingOutputMessages() >= kMaxBacklogMessages;
    }

    PeerId id;
    Connection connection;
    uid_t uid;
    bool closed = false;
};

Daemon::Daemon(UniqueFd listener) : listener_(std::move(listener)) {}
Daemon::~Daemon() = default;

int32_t Daemon::run(int stopFd) {
    while (runOnce(stopFd, -1)) {
    }
    return 0;
}

void Daemon::addPeer(UniqueFd fd, uid_t uid) {
    PeerId id = nextPeerId_++;
    peers_.emplace(id, std::make_unique<Peer>(id, std::move(fd), uid));
}

bool Daemon::runOnce(int stopFd, int timeoutMs) {
    std::vector<pollfd> polled;
    std::vector<Peer*> order;
    polled.reserve(peers_.size() + 2);
    order.reserve(peers_.size());
    polled.push_back({stopFd, POLLIN, 0});
    int64_t pausedFor = acceptPausedUntilMs_ - nowMs();
    bool accepting = listener_ && pausedFor <= 0;
    polled.push_back({accepting ? listener_.get() : -1, POLLIN, 0});
    if (listener_ && !accepting && (timeoutMs < 0 || pausedFor < timeoutMs)) {
        timeoutMs = static_cast<int>(pausedFor);
    }
    for (auto& [id, peer] : peers_) {
        bool readable = !peer->backlogged();
        if (readable && peer->connection.hasBufferedInput()) {
            timeoutMs = 0;  // whole requests are already waiting
        }
        short events = static_cast<short>((readable ? POLLIN : 0) |
                                          (peer->connection.hasPendingOutput() ? POLLOUT : 0));
        polled.push_back({peer->connection.fd(), events, 0});
        order.push_back(peer.get());
    }
    int ready = ::poll(polled.data(), polled.size(), timeoutMs);
    if (ready < 0) {
        return errno == EINTR;
    }
    if (polled[0].revents != 0) {
        return false;
    }
    // Departures first, so that nothing handled in this round still sees a dead peer's names.
    for (size_t i = 0; i < order.size(); ++i) {
        if ((polled[i + 2].revents & kClosingEvents) != 0) {
            servicePeer(*order[i]);
        }
    }
    for (size_t i = 0; i < order.size(); ++i) {
        Peer& peer = *order[i];
        bool buffered = peer.connection.hasBufferedInput() && !peer.backlogged();
        if (!peer.closed && (polled[i + 2].revents != 0 || buffered)) {
            servicePeer(peer);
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
            addPeer(std::move(fd), credentials.uid);
        }
    }
}

void Daemon::servicePeer(Peer& peer) {
    if (peer.closed) {
        return;
    }
    int32_t received = peer.connection.receive();
    while (!peer.closed && !peer.backlogged()) {
        Message message;
        int32_t taken = peer.connection.takeMessage(&message);
        if (taken == 0) {
            break;
        }
        if (taken < 0 || !handle(peer, message)) {
            closePeer(peer);
        }
    }
    if (!peer.closed && (received != 0 || peer.connection.send() != 0)) {
        closePeer(peer);
    }
}

bool Daemon::handle(Peer& peer, const Message& message) {
    switch (message.type) {
        case wire::kRegister: {
            std::optional<wire::RegisterRequest> request = wire::decodeRegister(message.payload);
            if (!request) {
                return false;
            }
            // A holder that has died but is not yet reaped must not keep its name from others.
            if (const Registration* held = registry_.find(request->name);
                held != nullptr && held->peer != peer.id) {
                peerIsGone(*peers_.at(held->peer));
            }
            int32_t status = registry_.add(request->name, peer.id, peer.uid, request->objectId);
            peer.connection.queue(wire::kRegisterReply, wire::bytesOf(wire::encodeStatus(status)));
            return true;
        }
        case wire::kLookup: {
            UniqueFd clientEnd;
            int32_t status = lookup(peer, message, &clientEnd);
            if (status == -EBADMSG) {
                return false;
            }
            peer.connection.queue(wire::kLookupReply, wire::bytesOf(wire::encodeStatus(status)), {},
                                  std::move(clientEnd));
            return true;
        }
        case wire::kEnumerate: {
            bool valid = false;
            enumerate(peer, message, &valid);
            return valid;
        }
        default:
            return false;
    }
}

int32_t Daemon::lookup(Peer& client, const Message& message, UniqueFd* clientEnd) {
    std::optional<String16> name = wire::decodeLookup(message.payload);
    if (!name) {
        return -EBADMSG;
    }
    const Registration* registration = registry_.find(*name);
    if (registration == nullptr) {
        return -ENOENT;
    }
    Peer& holder = *peers_.at(registration->peer);
    int32_t objectId = registration->objectId;
    if (holder.id != client.id && peerIsGone(holder)) {
        return -ENOENT;
    }
    if (holder.backlogged()) {
        return -EBUSY;
    }
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends) < 0) {
        return -errno;
    }
    clientEnd->reset(ends[0]);
    holder.connection.queue(wire::kConnect, wire::bytesOf(wire::encodeConnect(objectId)), {},
                            UniqueFd(ends[1]));
    if (&holder != &client && holder.connection.send() != 0) {
        closePeer(holder);
        clientEnd->reset();
        return -ENOENT;
    }
    return 0;
}

void Daemon::enumerate(Peer& peer, const Message& message, bool* valid) {
    std::optional<wire::EnumerateRequest> request = wire::decodeEnumerate(message.payload);
    *valid = request.has_value();
    if (!request) {
        return;
    }
    bool more = false;
    std::vector<const String16*> names = registry_.page(
        request->fromStart, request->after, wire::kMaxEnumeratePage, wire::enumeratedSize, &more);
    peer.connection.queue(wire::kEnumerateReply,
                          wire::bytesOf(wire::encodeEnumeratePage(names, more)));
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
