// Registry: which peer serves which name, kept in ascending order of code units.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include "corvane/String16.h"

namespace corvane {

using PeerId = uint64_t;

struct Registration {
    PeerId peer;
    int32_t objectId;
    uid_t uid;
};

class Registry {
  public:
    // 0, -EINVAL for a bad name, -EPERM when another uid holds the name (root may take any),
    // -ENOSPC when the peer already holds the most names a peer may.
    int32_t add(const String16& name, PeerId peer, uid_t uid, int32_t objectId);
    // Null when nobody holds the name.
    const Registration* find(const String16& name) const;
    void removePeer(PeerId peer);

    // The names after `after` (from the first one when fromStart) that fit in maxBytes as
    // counted by sizeOf, and whether more follow them.
    template <typename SizeOf>
    std::vector<const String16*> page(bool fromStart, const String16& after, size_t maxBytes,
                                      SizeOf sizeOf, bool* more) const {
        std::vector<const String16*> names;
        auto it = fromStart ? byName_.begin() : byName_.upper_bound(after);
        size_t bytes = 0;
        for (; it != byName_.end(); ++it) {
            size_t size = sizeOf(it->first);
            if (bytes + size > maxBytes) {
                break;
            }
            bytes += size;
            names.push_back(&it->first);
        }
        *more = it != byName_.end();
        return names;
    }

    size_t size() const { return byName_.size(); }

  private:
    std::map<String16, Registration> byName_;
    std::unordered_map<PeerId, std::set<String16>> byPeer_;
};

}  // namespace corvane
