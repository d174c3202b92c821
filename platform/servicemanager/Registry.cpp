// Registration, takeover and removal of names.
#include "Registry.h"

#include <algorithm>
#include <cerrno>

#include "corvane/ServiceName.h"

namespace corvane {

namespace {

constexpr uid_t kRootUid = 0;

}  // namespace

// The name is refused only when a different peer of a different uid holds it and the caller is not
// root, so another peer of the holder's uid may take the name over.
int32_t Registry::check(const String16& name, PeerId peer, uid_t uid) const {
    if (!isValidServiceName(name)) {
        return -EINVAL;
    }
    // Order is transparent, so the set is searched through a view of name's units without building
    // an Entry.
    auto held = names_.find(viewOf(name));
    if (held != names_.end()) {
        const HolderNames& holder = holders_[held->holder];
        if (holder.peer != peer && holder.uid != uid && uid != kRootUid) {
            return -EPERM;
        }
    }
    return 0;
}

int32_t Registry::add(const String16& name, PeerId peer, uid_t uid, int32_t objectId) {
    if (int32_t status = check(name, peer, uid); status != 0) {
        return status;
    }
    // Called only once check has passed, so a refused add never creates or recycles a holder slot.
    uint32_t holder = holderOf(peer, uid);
    auto it = names_.lower_bound(viewOf(name));
    // For a name that is already registered, objectId is rewritten in place; this is allowed
    // because only the units take part in the set's order.
    if (it != names_.end() && it->view() == viewOf(name)) {
        it->objectId = objectId;
        // Re-adding a name to the holder that already has it changes only objectId and does not
        // bump changes_.
        if (it->holder == holder) {
            return 0;
        }
        ++changes_;
        // The name leaves the old holder's list before it joins the new one, and the old list is
        // dropped if that empties it.
        detach(it);
    } else {
        ++changes_;
        // The name gets its own copy of exactly name.size() units, so the entry does not depend on
        // the caller's string.
        std::unique_ptr<char16_t[]> units(new char16_t[name.size()]);
        std::copy(name.data(), name.data() + name.size(), units.get());
        // holder and position start as 0 and are set just below.
        it = names_.emplace_hint(
            it, Entry{std::move(units), static_cast<uint32_t>(name.size()), objectId, 0, 0});
    }
    // holders_ does not grow after holderOf returns, so this reference stays valid; set iterators
    // are not invalidated by later inserts.
    std::vector<Names::iterator>& names = holders_[holder].names;
    it->holder = holder;
    it->position = static_cast<uint32_t>(names.size());
    names.push_back(it);
    return 0;
}

std::optional<Registry::Holder> Registry::find(const String16& name) const {
    auto held = names_.find(viewOf(name));
    if (held == names_.end()) {
        return std::nullopt;
    }
    const HolderNames& holder = holders_[held->holder];
    return Holder{holder.peer, holder.uid, held->objectId};
}

void Registry::forEach(
    const std::function<bool(const String16& name, const Holder& holder)>& visit) const {
    for (const Entry& entry : names_) {
        const HolderNames& holder = holders_[entry.holder];
        if (!visit(String16(entry.units.get(), entry.length),
                   Holder{holder.peer, holder.uid, entry.objectId})) {
            return;
        }
    }
}

size_t Registry::namesOf(PeerId peer) const {
    auto index = holderIndex_.find(peer);
    return index == holderIndex_.end() ? 0 : holders_[index->second].names.size();
}

void Registry::removePeer(PeerId peer) {
    auto index = holderIndex_.find(peer);
    if (index == holderIndex_.end()) {
        return;
    }
    HolderNames& holder = holders_[index->second];
    ++changes_;
    // The holder's list points at every name it holds, so each one is erased directly and none
    // needs detach.
    for (Names::iterator it : holder.names) {
        names_.erase(it);
    }
    // Assigning {} frees the vector's storage, which clear would keep while the slot waits in
    // freeHolders_.
    holder.names = {};
    freeHolders_.push_back(index->second);
    holderIndex_.erase(index);
}

std::vector<PeerId> Registry::removeIf(
    const std::function<bool(const String16& name, const Holder& holder)>& refuses) {
    std::vector<PeerId> losers;
    for (auto it = names_.begin(); it != names_.end();) {
        PeerId peer = holders_[it->holder].peer;
        if (!refuses(String16(it->units.get(), it->length),
                     Holder{peer, holders_[it->holder].uid, it->objectId})) {
            ++it;
            continue;
        }
        losers.push_back(peer);
        ++changes_;
        // detach must run before erase because it reads the entry's holder and position.
        detach(it);
        it = names_.erase(it);
    }
    // Sorting and then removing duplicates makes each peer appear once: [7, 3, 7] becomes [3, 7].
    std::sort(losers.begin(), losers.end());
    losers.erase(std::unique(losers.begin(), losers.end()), losers.end());
    return losers;
}

uint32_t Registry::holderOf(PeerId peer, uid_t uid) {
    // The 0 is a placeholder, overwritten below with a fresh slot or a recycled one.
    auto [index, added] = holderIndex_.try_emplace(peer, 0);
    if (!added) {
        return index->second;
    }
    if (freeHolders_.empty()) {
        index->second = static_cast<uint32_t>(holders_.size());
        holders_.push_back(HolderNames{peer, uid, {}});
    } else {
        index->second = freeHolders_.back();
        freeHolders_.pop_back();
        holders_[index->second] = HolderNames{peer, uid, {}};
    }
    return index->second;
}

void Registry::detach(Names::iterator it) {
    HolderNames& holder = holders_[it->holder];
    // Removal swaps the name with the last one in the list: with names [a, b, c], detaching a
    // moves c to position 0 and leaves [c, b]. When it is itself the last name, it simply writes
    // over itself.
    Names::iterator last = holder.names.back();
    holder.names[it->position] = last;
    last->position = it->position;
    holder.names.pop_back();
    if (holder.names.empty()) {
        holder.names = {};
        freeHolders_.push_back(it->holder);
        holderIndex_.erase(holder.peer);
    }
}

}  // namespace corvane
