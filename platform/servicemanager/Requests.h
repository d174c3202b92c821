// Requests: what the service manager answers to registrations, lookups and listings.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <queue>
#include <utility>
#include <vector>

#include "Registry.h"
#include "Users.h"
#include "corvane/String16.h"
#include "transport/Connection.h"
#include "wire/Messages.h"

namespace corvane {

class Daemon;
struct Peer;

class Requests {
  public:
    using RegistrationCheck = std::function<bool(uid_t uid, gid_t gid, const String16& name)>;
    enum class Handled { kDone, kLater, kInvalid };

    // Answers through daemon, which outlives it.
    explicit Requests(Daemon& daemon) : daemon_(daemon) {}

    // kLater for a lookup that waits for its holder to read; kInvalid for a message that breaks
    // the protocol, which ends the peer's connection.
    Handled handle(Peer& peer, const Message& message);
    void setRegistrationCheck(RegistrationCheck check) { registrationCheck_ = std::move(check); }
    // Takes from their holders the names the registration check refuses them now.
    void withdrawRefused();
    const Registry& registry() const { return registry_; }
    Registry& registry() { return registry_; }

    // When the first waiting lookup is to be looked at again; 0 when none waits.
    int64_t nextWaitMs() const { return waits_.empty() ? 0 : waits_.top().first; }
    // Calls due for each peer whose lookup is to be looked at again by now.
    void expireWaits(int64_t now, const std::function<void(PeerId)>& due);

  private:
    using Wait = std::pair<int64_t, PeerId>;  // when, in milliseconds, and for which peer

    int32_t registerName(Peer& peer, const wire::RegisterRequest& request);
    Handled lookup(Peer& client, const Message& message);
    // The live holder of name, or null with answer->status saying why there is none.
    Peer* findHolder(Peer& client, const String16& name, wire::LookupAnswer* answer);
    // How long the holder has left what was sent to it unread.
    int64_t unreadFor(const Peer& client, Peer& holder, int64_t now);
    void waitFor(Peer& client, Peer& holder, int64_t now);
    // Queues kConnect for holder and answers client with its end of the new connection; a
    // negative errno when it cannot.
    int32_t handOver(Peer& client, Peer& holder, const wire::LookupAnswer& answer);
    Handled enumerate(Peer& peer, const Message& message);
    void answerLookup(Peer& client, const wire::LookupAnswer& answer);

    Daemon& daemon_;
    Registry registry_;
    RegistrationCheck registrationCheck_;
    std::priority_queue<Wait, std::vector<Wait>, std::greater<Wait>> waits_;
};

}  // namespace corvane
