// The client side of the service manager: lookups, listings, and the connections they lead to.
#include "corvane/ServiceManager.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "client/RemoteBinder.h"
#include "client/ServiceManagerProxy.h"
#include "corvane/ServiceName.h"
#include "transport/Socket.h"
#include "transport/Timeouts.h"
#include "wire/Wire.h"

namespace corvane {

namespace {

constexpr const char* kDefaultServiceManagerPath = "/run/corvane/servicemanager";
constexpr const char* kServiceManagerPathVariable = "CORVANE_SERVICE_MANAGER";
// Lookups in flight each may carry a descriptor; they are claimed in the order they came.
constexpr size_t kMaxPendingManagerFds = 256;
// Host connections kept for later lookups; beyond this, the ones no object uses are closed.
constexpr size_t kMaxCachedChannels = 256;
// The memory a listing's names may take, their vector included: room for kMaxListedServices
// short names, or some 60,000 of the longest. A manager that names more is refused, so that
// a listing stays small whatever the registry holds.
constexpr size_t kMaxListedNameBytes = 32u << 20;

// What a name holds beyond its place in the vector: nothing while its units fit in the room
// an empty string has.
size_t heapBytes(const String16& name) {
    static const size_t inlineUnits = std::u16string().capacity();
    size_t units = name.units().capacity();
    return units > inlineUnits ? (units + 1) * sizeof(char16_t) : 0;
}

Connection managerConnection(UniqueFd fd) {
    return Connection(std::move(fd),
                      Connection::Limits{wire::kMaxManagerReply, kMaxPendingManagerFds});
}

}  // namespace

sp<IBinder> ServiceManager::lookupService(const String16& name) {
    sp<IBinder> service;
    return getService(name, &service) == 0 ? service : nullptr;
}

Vector<String16> ServiceManager::enumerateServices() {
    Vector<String16> names;
    return listServices(&names) == 0 ? names : Vector<String16>();
}

ServiceManagerProxy::ServiceManagerProxy(UniqueFd fd)
    : connection_(managerConnection(std::move(fd))) {}

bool ServiceManagerProxy::isAnswerAboutName(int32_t status) {
    return status == -ENOENT || status == -EAGAIN;
}

int32_t ServiceManagerProxy::ensureConnected() {
    if (connection_) {
        return 0;
    }
    UniqueFd fd;
    std::string refusal;
    if (int32_t status = connectToManager(serviceManagerPath(), &fd, &refusal); status != 0) {
        // A missing socket is a missing manager, not a missing name.
        return status == -ENOENT ? -ECONNREFUSED : status;
    }
    // Host keys belong to the manager session that named them.
    channels_.clear();
    connection_.emplace(managerConnection(std::move(fd)));
    return 0;
}

void ServiceManagerProxy::dropConnection() {
    connection_.reset();
}

int32_t ServiceManagerProxy::request(uint32_t type, wire::Args args, const Parcel& payload,
                                     uint32_t replyType, Deadline deadline, Message* answer) {
    if (int32_t status = ensureConnected(); status != 0) {
        return status;
    }
    connection_->queue(type, args, wire::bytesOf(payload));
    int32_t status = awaitMessage(*connection_, deadline, answer);
    if (status == 0 && answer->type != replyType) {
        status = -EBADMSG;
    }
    if (status != 0) {
        dropConnection();
    }
    return status;
}

sp<HostChannel> ServiceManagerProxy::adopt(wire::HostKey host, UniqueFd fd) {
    if (channels_.size() >= kMaxCachedChannels) {
        std::erase_if(channels_,
                      [](const auto& entry) { return entry.second->strongCount() == 1; });
    }
    sp<HostChannel> channel = makeStrong<HostChannel>(std::move(fd));
    channels_[host] = channel;
    return channel;
}

int32_t ServiceManagerProxy::resolve(const Message& answer, bool fresh, Target* target) {
    std::optional<wire::LookupAnswer> lookup = wire::decodeLookupAnswer(answer.payload);
    if (!lookup) {
        return -EBADMSG;
    }
    if (lookup->status != 0) {
        // Whatever else kept the manager from connecting us, the name is held.
        return lookup->status == -ENOENT ? -ENOENT : -EAGAIN;
    }
    target->host = lookup->host;
    if (lookup->hasConnection) {
        std::optional<UniqueFd> fd = connection_->takeFd();
        if (!fd) {
            return -EBADMSG;
        }
        if (!*fd) {
            return -EAGAIN;  // this process had no descriptor left to receive it
        }
        if (!isConnectedStreamSocket(fd->get())) {
            return -EBADMSG;
        }
        target->channel = adopt(lookup->host, std::move(*fd));
    } else {
        auto cached = channels_.find(lookup->host);
        if (cached == channels_.end() || cached->second->broken() != 0) {
            return fresh ? -EBADMSG : kAskFresh;
        }
        target->channel = cached->second;
    }
    target->objectId = lookup->objectId;
    return 0;
}

int32_t ServiceManagerProxy::getService(const String16& name, sp<IBinder>* service) {
    if (!isValidServiceName(name)) {
        return -ENOENT;
    }
    uint32_t flags = 0;
    for (;;) {
        Message answer;
        if (int32_t status =
                request(wire::kLookup, wire::pack(wire::LookupArgs{flags}),
                        wire::encodeLookup(name), wire::kLookupReply, requestDeadline(), &answer);
            status != 0) {
            return status;
        }
        Target target;
        int32_t status = resolve(answer, flags == wire::kLookupFresh, &target);
        if (status == kAskFresh) {
            flags = wire::kLookupFresh;
            continue;
        }
        if (status == 0) {
            *service = makeStrong<RemoteBinder>(std::move(target.channel), target.objectId);
        } else if (!isAnswerAboutName(status)) {
            dropConnection();
        }
        return status;
    }
}

int32_t ServiceManagerProxy::listServices(Vector<String16>* names) {
    Vector<String16> listed;
    size_t nameHeapBytes = 0;
    wire::EnumerateRequest next{true, String16()};
    // However many pages the manager splits the names into, and however slowly it sends them.
    Deadline listingDeadline = std::chrono::steady_clock::now() + listingTimeout();
    for (;;) {
        Message answer;
        if (int32_t status =
                request(wire::kEnumerate, {}, wire::encodeEnumerate(next), wire::kEnumerateReply,
                        std::min(requestDeadline(), listingDeadline), &answer);
            status != 0) {
            return status;
        }
        std::optional<wire::EnumeratePage> page = wire::decodeEnumeratePage(answer.payload);
        if (!page || page->status != 0 || (page->more && page->names.empty())) {
            dropConnection();
            return -EBADMSG;
        }
        for (String16& name : page->names) {
            // Each name must come strictly after the one before, across pages too, so that a
            // broken manager can neither repeat itself forever nor grow the listing unbounded.
            bool advances = listed.empty() || listed[listed.size() - 1] < name;
            if (!advances || listed.size() >= kMaxListedServices) {
                dropConnection();
                return -EBADMSG;
            }
            nameHeapBytes += heapBytes(name);
            listed.add(std::move(name));
            if (listed.capacity() * sizeof(String16) + nameHeapBytes > kMaxListedNameBytes) {
                dropConnection();
                return -ENOBUFS;
            }
        }
        if (!page->more) {
            *names = std::move(listed);
            return 0;
        }
        next = wire::EnumerateRequest{false, listed[listed.size() - 1]};
    }
}

const char* serviceManagerPath() {
    const char* path = std::getenv(kServiceManagerPathVariable);
    return path != nullptr && path[0] != '\0' ? path : kDefaultServiceManagerPath;
}

sp<ServiceManager> defaultServiceManager() {
    UniqueFd fd;
    // A client has no one to tell why: it finds no manager, as when none runs.
    std::string refusal;
    if (connectToManager(serviceManagerPath(), &fd, &refusal) != 0) {
        return nullptr;
    }
    return makeStrong<ServiceManagerProxy>(std::move(fd));
}

}  // namespace corvane
