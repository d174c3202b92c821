// Registration, takeover and removal of names.
#include "Registry.h"

#include <cerrno>

#include "Wire.h"
#include "corvane/ServiceHost.h"

namespace corvane {

namespace {

constexpr uid_t kRootUid = 0;

}  // namespace

int32_t Registry::add(const String16& name, PeerId peer, uid_t uid, int32_t objectId) {
    if (!isValidServiceName(name)) {
        return -EINVAL;
    }
    auto held = byName_.find(name);
    if (held != byName_.end()) {
        Registration& current = held->second;
        if (current.peer != peer && current.uid != uid && uid != kRootUid) {
            return -EPERM;
        }
    }
    std::set<String16>& owned = byPeer_[peer];
    if (!owned.contains(name) && owned.size() >= wire::kMaxNamesPerConnection) {
        return -ENOSPC;
    }
    if (held != byName_.end()) {
        if (held->second.peer != peer) {
            byPeer_[held->second.peer].erase(name);
        }
        held->second = Registration{peer, objectId, uid};
    } else {
        byName_.emplace(name, Registration{peer, objectId, uid});
    }
    owned.insert(name);
    return 0;
}

const Registration* Registry::find(const String16& name) const {
    auto held = byName_.find(name);
    return held == byName_.end() ? nullptr : &held->second;
}

void Registry::removePeer(PeerId peer) {
    auto owned = byPeer_.find(peer);
    if (owned == byPeer_.end()) {
        return;
    }
    for (const String16& name : owned->second) {
        byName_.erase(name);
    }
    byPeer_.erase(owned);
}

}  // namespace corvane
