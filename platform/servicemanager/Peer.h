// Peer: one connection to the service manager, with what it is charged for and who it knows.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_set>
#include <vector>

#include "Delivery.h"
#include "Registry.h"
#include "Users.h"
#include "corvane/Caller.h"
#include "corvane/UniqueFd.h"
#include "transport/Connection.h"

namespace corvane {

struct Peer {
    Peer(PeerId peerId, UniqueFd fd, const Caller& peerCaller, Charge connectionCharge,
         Charge socketCharge);

    const std::shared_ptr<User>& user() const { return slot.user(); }
    // Whether its answers back up so far that it is not served until it reads some.
    bool backlogged() const;
    // Whether more of its input is wanted, bounds of its uid aside: nothing it sent waits to be
    // handled, and it reads what it is answered.
    bool takesInput() const;
    // Whether it has a request to handle without reading more.
    bool hasRequest() const { return deferred || connection.hasWholeMessage(); }
    // Whether it sent more than the request in hand: bytes read and not handled, or unread.
    bool hasInputBehind() const;

    PeerId id;
    Connection connection;
    Caller caller;
    Charge slot;
    Charge socket;
    Charge input;
    Charge output;
    Charge names;
    Charge links;
    Delivery delivery;

    std::unordered_set<PeerId> hosts;    // holders this peer was given a connection to
    std::unordered_set<PeerId> clients;  // peers given a connection to this one
    std::vector<PeerId> waiters;         // peers whose lookup waits for this one to drain
    std::optional<Message> deferred;     // a lookup waiting for its holder
    Charge deferredLookup;
    int64_t waitingSinceMs = 0;  // when the lookup in hand started waiting for its holder
    bool closed = false;
    bool paused = false;  // not read because its uid holds all the bytes it may
};

}  // namespace corvane
