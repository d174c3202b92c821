// Registry: which peer serves which name, kept in ascending order of code units.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvane/String16.h"

namespace corvane {

using PeerId = uint64_t;

class Registry {
  public:
    struct Holder {
        PeerId peer;
        uid_t uid;
        int32_t objectId;
    };

    // 0 when add would succeed; -EINVAL for a bad name, -EPERM when another uid holds the name
    // (root may take any).
    int32_t check(const String16& name, PeerId peer, uid_t uid) const;
    // Gives name to peer, taking it from whoever held it: 0, or what check gives.
    int32_t add(const String16& name, PeerId peer, uid_t uid, int32_t objectId);
    std::optional<Holder> find(const String16& name) const;
    void removePeer(PeerId peer);
    // Takes every name refuses(name, holder) is true for from its holder; the peers that lost
    // one, each once.
    std::vector<PeerId> removeIf(
        const std::function<bool(const String16& name, const Holder& holder)>& refuses);
    // Calls visit for each name and its holder, in order, until it returns false.
    void forEach(
        const std::function<bool(const String16& name, const Holder& holder)>& visit) const;
    size_t namesOf(PeerId peer) const;
    size_t size() const { return names_.size(); }
    // Grows whenever a name comes, goes or passes to another peer, so that a copy kept elsewhere
    // can tell it is behind.
    uint64_t changes() const { return changes_; }

    // The names after `after` (from the first one when fromStart) that fit in maxBytes as
    // counted by sizeOf, and whether more follow them.
    template <typename SizeOf>
    std::vector<String16> page(bool fromStart, const String16& after, size_t maxBytes,
                               SizeOf sizeOf, bool* more) const {
        std::vector<String16> page;
        auto it = fromStart ? names_.begin() : names_.upper_bound(viewOf(after));
        size_t bytes = 0;
        for (; it != names_.end(); ++it) {
            String16 name(it->units.get(), it->length);
            size_t size = sizeOf(name);
            if (bytes + size > maxBytes) {
                break;
            }
            bytes += size;
            page.push_back(std::move(name));
        }
        *more = it != names_.end();
        return page;
    }

  private:
    // Each name is stored once, in an allocation of its own length; its holder's list points
    // at it. Only the name takes part in the order, so the rest may change in place.
    struct Entry {
        std::unique_ptr<char16_t[]> units;
        uint32_t length;
        mutable int32_t objectId;
        mutable uint32_t holder;    // index in holders_
        mutable uint32_t position;  // index in that holder's names
        std::u16string_view view() const { return {units.get(), length}; }
    };
    struct Order {
        using is_transparent = void;
        bool operator()(const Entry& a, const Entry& b) const { return a.view() < b.view(); }
        bool operator()(const Entry& a, std::u16string_view b) const { return a.view() < b; }
        bool operator()(std::u16string_view a, const Entry& b) const { return a < b.view(); }
    };
    using Names = std::set<Entry, Order>;
    struct HolderNames {
        PeerId peer;
        uid_t uid;
        std::vector<Names::iterator> names;
    };

    static std::u16string_view viewOf(const String16& name) { return {name.data(), name.size()}; }
    // The index in holders_ of peer's list, made when it has none.
    uint32_t holderOf(PeerId peer, uid_t uid);
    // Takes the name at it off its holder's list, and drops that list once it is empty.
    void detach(Names::iterator it);

    Names names_;
    std::vector<HolderNames> holders_;
    std::vector<uint32_t> freeHolders_;
    std::unordered_map<PeerId, uint32_t> holderIndex_;
    uint64_t changes_ = 0;
};

}  // namespace corvane
