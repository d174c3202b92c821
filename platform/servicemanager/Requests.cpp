// The service manager's answers: registrations, lookups that hand over connections to holders,
// and listings.
#include "Requests.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "Daemon.h"
#include "Peer.h"
#include "corvane/ServiceName.h"
#include "wire/Wire.h"

namespace corvane {

namespace {

constexpr uid_t kRootUid = 0;

// Root and the manager's own uid: their services are the ones the others must not lock out.
bool trusted(uid_t uid) {
    return uid == kRootUid || uid == ::geteuid();
}

// A holder that has left what was sent to it unread this long gets no more until it reads;
// lookups of it wait for that, looking again every kDrainPollMs, and are refused once it has
// read nothing for kHolderDrainWaitMs.
constexpr int64_t kHolderPromptMs = 50;
constexpr int64_t kDrainPollMs = 10;
constexpr int kTransactionSendBuffer = 1 << 20;

}  // namespace

Requests::Handled Requests::handle(Peer& peer, const Message& message) {
    switch (message.type) {
        case wire::kRegister: {
            std::optional<wire::RegisterRequest> request = wire::decodeRegister(message.payload);
            if (!request) {
                return Handled::kInvalid;
            }
            daemon_.queue(peer, wire::kRegisterReply,
                          wire::encodeStatus(registerName(peer, *request)));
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

void Requests::expireWaits(int64_t now, const std::function<void(PeerId)>& due) {
    while (!waits_.empty() && waits_.top().first <= now) {
        PeerId id = waits_.top().second;
        waits_.pop();
        due(id);
    }
}

int32_t Requests::registerName(Peer& peer, const wire::RegisterRequest& request) {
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
        if (Peer* holder = daemon_.find(held->peer);
            holder != nullptr && daemon_.peerIsGone(*holder)) {
            held.reset();
        }
    }
    if (int32_t status = registry_.check(name, peer.id, peer.caller.uid); status != 0) {
        return status;
    }
    // A name passing between two peers of one uid leaves that uid's count as it was.
    Peer* previous = held && held->peer != peer.id ? daemon_.find(held->peer) : nullptr;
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

void Requests::withdrawRefused() {
    if (!registrationCheck_) {
        return;
    }
    std::vector<PeerId> losers =
        registry_.removeIf([this](const String16& name, const Registry::Holder& holder) {
            Peer* peer = daemon_.find(holder.peer);
            return peer == nullptr || !registrationCheck_(holder.uid, peer->caller.gid, name);
        });
    for (PeerId id : losers) {
        if (Peer* peer = daemon_.find(id); peer != nullptr) {
            peer->names.force(registry_.namesOf(id));
        }
    }
}

Requests::Handled Requests::lookup(Peer& client, const Message& message) {
    std::optional<String16> name = wire::decodeLookup(message.payload);
    if (!name || (wire::lookupArgs(message.args()).flags & ~wire::kLookupFresh) != 0) {
        return Handled::kInvalid;
    }
    // A lookup that waited for its holder keeps the place it took.
    Charge place = std::move(client.deferredLookup);
    wire::LookupAnswer answer;
    Peer* holder = findHolder(client, *name, &answer);
    bool fresh = (wire::lookupArgs(message.args()).flags & wire::kLookupFresh) != 0;
    if (holder == nullptr || (!fresh && client.hosts.contains(holder->id))) {
        answerLookup(client, answer);
        return Handled::kDone;
    }
    int64_t now = nowMs();
    int64_t unread = unreadFor(client, *holder, now);
    bool waits = holder->backlogged() || unread >= kHolderPromptMs;
    bool firstLook = place.amount() == 0;
    if (firstLook) {
        client.waitingSinceMs = now;
    }
    // A holder's own lookups cannot wait for it to read. Nor can a lookup with more requests
    // of its client behind it, which would wait for a holder they never asked for; and one that
    // waited its whole bound for a holder that reads, but too slowly, waits no longer.
    bool refused =
        waits && (holder == &client || unread >= kHolderDrainWaitMs ||
                  now - client.waitingSinceMs >= kHolderDrainWaitMs || client.hasInputBehind());
    if (firstLook) {
        place = Charge(client.user(), Resource::kLookups);
        refused = refused || !place.resize(1);
    }
    if (refused) {
        answerLookup(client, wire::LookupAnswer{-EAGAIN, 0, 0, false});
        return Handled::kDone;
    }
    client.deferredLookup = std::move(place);
    if (waits) {
        waitFor(client, *holder, now);
        return Handled::kLater;
    }
    if (int32_t status = handOver(client, *holder, answer); status != 0) {
        client.deferredLookup = Charge();
        answerLookup(client, wire::LookupAnswer{status, 0, 0, false});
    }
    return Handled::kDone;
}

Peer* Requests::findHolder(Peer& client, const String16& name, wire::LookupAnswer* answer) {
    if (!isValidServiceName(name)) {
        answer->status = -EINVAL;
        return nullptr;
    }
    std::optional<Registry::Holder> held = registry_.find(name);
    Peer* holder = held ? daemon_.find(held->peer) : nullptr;
    if (holder == nullptr || (holder != &client && daemon_.peerIsGone(*holder))) {
        answer->status = -ENOENT;
        return nullptr;
    }
    answer->host = holder->id;
    answer->objectId = held->objectId;
    return holder;
}

int64_t Requests::unreadFor(const Peer& client, Peer& holder, int64_t now) {
    if (&holder == &client) {
        return 0;
    }
    daemon_.settle(holder);
    holder.delivery.noteReading(holder.connection, now);
    int64_t since = holder.delivery.unreadSinceMs();
    int64_t unread = since == 0 ? 0 : now - since;
    // One that reads, but has left a connection unread for as long as the manager lets it keep
    // one, is as late as that connection: another would wait behind it. Between trusted uids the
    // lookup waits its turn instead, so that others flooding a trusted service with lookups
    // cannot make it refuse its own.
    int64_t pinned = holder.delivery.pinnedSinceMs();
    bool amongTrusted = trusted(client.caller.uid) && trusted(holder.caller.uid);
    if (pinned != 0 && now - pinned >= kHolderDrainWaitMs && !amongTrusted) {
        unread = std::max(unread, now - pinned);
    }
    return unread;
}

void Requests::waitFor(Peer& client, Peer& holder, int64_t now) {
    // The lookup is looked at again every few milliseconds; its client is listed once.
    if (std::find(holder.waiters.begin(), holder.waiters.end(), client.id) ==
        holder.waiters.end()) {
        holder.waiters.push_back(client.id);
    }
    waits_.emplace(
        std::min(holder.delivery.unreadSinceMs() + kHolderDrainWaitMs, now + kDrainPollMs),
        client.id);
}

int32_t Requests::handOver(Peer& client, Peer& holder, const wire::LookupAnswer& answer) {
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
    daemon_.queue(holder, wire::kConnect, wire::encodeConnect(client.caller), std::move(holderFd),
                  std::move(holderEnd), std::move(holderQueue), std::move(watch));
    if (&holder != &client) {
        daemon_.flush(holder);
        if (holder.closed) {
            return -ENOENT;
        }
    }
    wire::LookupAnswer handed = answer;
    handed.hasConnection = true;
    daemon_.queue(client, wire::kLookupReply, wire::encodeLookupAnswer(handed), std::move(clientFd),
                  std::move(client.deferredLookup), std::move(clientEnd));
    // A peer that may remember no more holders simply gets a new connection each time.
    if (!client.hosts.contains(holder.id) && client.links.resize(client.links.amount() + 1)) {
        client.hosts.insert(holder.id);
        holder.clients.insert(client.id);
    }
    return 0;
}

void Requests::answerLookup(Peer& client, const wire::LookupAnswer& answer) {
    daemon_.queue(client, wire::kLookupReply, wire::encodeLookupAnswer(answer));
}

Requests::Handled Requests::enumerate(Peer& peer, const Message& message) {
    std::optional<wire::EnumerateRequest> request = wire::decodeEnumerate(message.payload);
    if (!request) {
        return Handled::kInvalid;
    }
    bool more = false;
    std::vector<String16> names = registry_.page(
        request->fromStart, request->after, wire::kMaxEnumeratePage, wire::enumeratedSize, &more);
    daemon_.queue(peer, wire::kEnumerateReply, wire::encodeEnumeratePage(names, more));
    return Handled::kDone;
}

}  // namespace corvane
