// Users: what each uid may make the service manager hold, counted as it is taken and given back.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "base/Account.h"

namespace corvane {

// What a peer can make the manager hold, each counted for the peer's uid.
enum class Resource : uint8_t {
    kConnections,  // peers connected
    kDescriptors,  // their sockets and the descriptors queued on their behalf
    kNames,        // names registered
    kLookups,      // lookups waiting for a holder, or whose answer with a connection is unsent
    kInputBytes,   // requests read from their peers and not yet handled
    kOutputBytes,  // answers queued for their peers and not yet sent
    kLinks,        // holders the manager remembers a peer was given a connection to
};
inline constexpr size_t kResourceCount = 7;

using Maxima = std::array<size_t, kResourceCount>;

struct Quotas {
    Maxima user;    // each uid but root's and the manager's own
    Maxima root;    // root, and the manager's own uid
    Maxima others;  // every uid but those two, together
};

// The defaults, with a non-root uid's descriptors cut to a quarter of the process's descriptor
// limit, less what may be open for a moment beyond the counted ones, when that is lower. All other
// uids together hold at most half the descriptors, a quarter in connections, and a fixed amount
// of memory, so that the rest stays for root and the manager's own uid however many uids join in.
Quotas defaultQuotas(size_t descriptorLimit);

using User = BasicAccount<Resource, kResourceCount>;
using Charge = BasicCharge<Resource, kResourceCount>;

class Users {
  public:
    // own: the manager's uid, which gets root's quotas.
    Users(const Quotas& quotas, uid_t own);

    // The account of uid: the same object for as long as anything holds it.
    std::shared_ptr<User> user(uid_t uid);
    const User& others() const { return *others_; }

  private:
    Quotas quotas_;
    uid_t own_;
    std::shared_ptr<User> others_;
    std::unordered_map<uid_t, std::weak_ptr<User>> byUid_;
    size_t pruneAt_ = 1;
};

}  // namespace corvane
