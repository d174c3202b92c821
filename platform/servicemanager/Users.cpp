// Per-uid accounts, their defaults, and the charges held on them.
#include "Users.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace corvane {

namespace {

constexpr uid_t kRootUid = 0;
// The account every uid but root's and the manager's own draws on too.
constexpr uid_t kOthersUid = static_cast<uid_t>(-1);

// A uid other than root gets room for the processes of one busy session; root, which runs the
// system's services and its tools, gets room for all of them. Every figure is per uid, summed
// over all of its connections. A lookup may hold three descriptors: the client's end in its
// answer, and the holder's end in the holder's queue with the copy kept to end it in time. Buffered
// bytes are split evenly between input and output, so that requests waiting to be read can never
// leave no room to answer them.
constexpr size_t kUserConnections = 256;
constexpr size_t kUserNames = 4096;
constexpr size_t kUserLookups = 256;
constexpr size_t kUserBytes = 8u << 20;
constexpr size_t kUserLinks = 65536;
constexpr size_t kRootConnections = 16384;
constexpr size_t kRootNames = 1u << 20;
constexpr size_t kRootLookups = 16384;
constexpr size_t kRootBytes = 256u << 20;
constexpr size_t kRootLinks = 1u << 24;
constexpr size_t kDescriptorsPerLookup = 3;
// All other uids together: what a crowd of them can make the manager hold. Descriptors and
// connections follow the descriptor limit, so that root and the manager's own uid always keep at
// least half of it.
constexpr size_t kOthersNames = 16384;
constexpr size_t kOthersBytes = 32u << 20;
constexpr size_t kOthersLinks = 1u << 18;
constexpr size_t kOthersDescriptorShare = 2;  // at most half of the limit
constexpr size_t kOthersConnectionShare = 4;  // at most a quarter of it
constexpr size_t kOthersLookupShare = 8;      // three descriptors each, within their half
// Descriptors open for a moment beyond the counted ones: a connection being accepted, and the
// ones a peer passed in a read before it is dropped for that.
constexpr size_t kUncountedDescriptors = 16;

Maxima maxima(size_t connections, size_t names, size_t lookups, size_t bytes, size_t links) {
    Maxima result{};
    result[static_cast<size_t>(Resource::kConnections)] = connections;
    result[static_cast<size_t>(Resource::kDescriptors)] =
        connections + kDescriptorsPerLookup * lookups;
    result[static_cast<size_t>(Resource::kNames)] = names;
    result[static_cast<size_t>(Resource::kLookups)] = lookups;
    result[static_cast<size_t>(Resource::kInputBytes)] = bytes / 2;
    result[static_cast<size_t>(Resource::kOutputBytes)] = bytes - bytes / 2;
    result[static_cast<size_t>(Resource::kLinks)] = links;
    return result;
}

}  // namespace

Quotas defaultQuotas(size_t descriptorLimit) {
    Quotas quotas{maxima(kUserConnections, kUserNames, kUserLookups, kUserBytes, kUserLinks),
                  maxima(kRootConnections, kRootNames, kRootLookups, kRootBytes, kRootLinks),
                  maxima(descriptorLimit / kOthersConnectionShare, kOthersNames,
                         descriptorLimit / kOthersLookupShare, kOthersBytes, kOthersLinks)};
    quotas.others[static_cast<size_t>(Resource::kDescriptors)] =
        descriptorLimit / kOthersDescriptorShare;
    size_t quarter = descriptorLimit / 4;
    size_t share = quarter > kUncountedDescriptors ? quarter - kUncountedDescriptors : 0;
    size_t& descriptors = quotas.user[static_cast<size_t>(Resource::kDescriptors)];
    descriptors = std::min(descriptors, share);
    return quotas;
}

Users::Users(const Quotas& quotas, uid_t own)
    : quotas_(quotas), own_(own), others_(std::make_shared<User>(kOthersUid, quotas.others)) {}

std::shared_ptr<User> Users::user(uid_t uid) {
    std::weak_ptr<User>& slot = byUid_[uid];
    std::shared_ptr<User> user = slot.lock();
    if (user == nullptr) {
        bool trusted = uid == kRootUid || uid == own_;
        user = trusted ? std::make_shared<User>(uid, quotas_.root)
                       : std::make_shared<User>(uid, quotas_.user, others_);
        slot = user;
    }
    // Accounts of uids that left go once the table has doubled, so its cost stays linear.
    if (byUid_.size() >= 2 * pruneAt_) {
        std::erase_if(byUid_, [](const auto& entry) { return entry.second.expired(); });
        pruneAt_ = std::max<size_t>(byUid_.size(), 1);
    }
    return user;
}

}  // namespace corvane
