// The client side of the service manager, over one connection per process handle.
#include "corvane/ServiceManager.h"

#include <cerrno>
#include <cstdlib>

#include "Connection.h"
#include "Messages.h"
#include "RemoteBinder.h"
#include "Socket.h"
#include "Wire.h"
#include "corvane/ServiceHost.h"

namespace corvane {

namespace {

constexpr const char* kDefaultServiceManagerPath = "/run/corvane/servicemanager";
constexpr const char* kServiceManagerPathVariable = "CORVANE_SERVICE_MANAGER";

// One pending descriptor: the one a lookup reply carries.
constexpr Connection::Limits kManagerLimits{wire::kMaxManagerReply, 1};

class ServiceManagerProxy : public ServiceManager {
  public:
    explicit ServiceManagerProxy(UniqueFd fd) : connection_(std::move(fd), kManagerLimits) {}

    int32_t getService(const String16& name, sp<IBinder>* service) override {
        *service = nullptr;
        // Invalid names are answered locally as -ENOENT, with no request sent.
        if (!isValidServiceName(name)) {
            return -ENOENT;
        }
        Message answer;
        if (int32_t failed =
                request(wire::kLookup, wire::encodeLookup(name), wire::kLookupReply, &answer);
            failed != 0) {
            return failed;
        }
        std::optional<int32_t> status = wire::decodeStatus(answer.payload);
        // The descriptor is taken whatever the status, so none is left queued for a later lookup;
        // a status of 0 must come with one and any other without.
        UniqueFd fd = connection_.takeFd();
        if (!status || (*status == 0) != static_cast<bool>(fd)) {
            return fail(-EBADMSG);
        }
        // Manager statuses collapse to three for callers: not found, try again, or a broken
        // exchange, which also forces a reconnect on the next request.
        switch (*status) {
            case 0:
                *service = makeStrong<RemoteBinder>(std::move(fd));
                return 0;
            case -ENOENT:
            case -EINVAL:
                return -ENOENT;
            case -EAGAIN:
            case -EBUSY:
                return -EAGAIN;
            default:
                return fail(-EBADMSG);
        }
    }

    int32_t listServices(Vector<String16>* names) override {
        Vector<String16> listed;
        // The first request starts from the beginning; each later one resumes after the last name
        // received.
        wire::EnumerateRequest next{true, String16()};
        for (;;) {
            Message answer;
            if (int32_t failed = request(wire::kEnumerate, wire::encodeEnumerate(next),
                                         wire::kEnumerateReply, &answer);
                failed != 0) {
                return failed;
            }
            std::optional<wire::EnumeratePage> page = wire::decodeEnumeratePage(answer.payload);
            // A page claiming more names but holding none could not advance the listing.
            if (!page || page->status != 0 || (page->more && page->names.empty())) {
                return fail(-EBADMSG);
            }
            for (String16& name : page->names) {
                // Strictly ascending across pages too: a manager that repeats or goes back
                // could otherwise loop the listing forever.
                bool ascending = listed.empty() || listed[listed.size() - 1] < name;
                if (!ascending || !isValidServiceName(name) ||
                    listed.size() == kMaxListedServices) {
                    return fail(-EBADMSG);
                }
                listed.add(std::move(name));
            }
            // *names is set only when every page arrived whole; on failure it is left as it was.
            if (!page->more) {
                *names = std::move(listed);
                return 0;
            }
            next = wire::EnumerateRequest{false, listed[listed.size() - 1]};
        }
    }

    int32_t fetchInterfaceTokens(const Vector<String16>& names,
                                 const TokenReport& report) override {
        for (size_t i = 0; i < names.size(); ++i) {
            sp<IBinder> service;
            // Names not found or busy still get a report, with an empty token; any other lookup
            // failure stops the loop, so later indices are never reported.
            int32_t status = getService(names[i], &service);
            if (status != 0 && status != -ENOENT && status != -EAGAIN) {
                return status;
            }
            String16 token;
            // The query carries an empty data parcel; any failure or null service leaves the token
            // empty.
            Parcel data;
            Parcel reply;
            if (service != nullptr &&
                service->sendTransaction(kInterfaceQueryCode, data, &reply, 0) == 0) {
                token = reply.readString16();
            }
            report(i, token);
        }
        return 0;
    }

  private:
    int32_t request(uint32_t type, const Parcel& payload, uint32_t replyType, Message* answer) {
        // A broken connection is replaced before the request, so one failed exchange costs only
        // that call.
        if (broken_) {
            UniqueFd fd;
            if (int32_t status = connectToPath(serviceManagerPath(), &fd); status != 0) {
                // These two name answers of the manager, not a failure to reach it.
                return status == -ENOENT || status == -EAGAIN ? -ECONNREFUSED : status;
            }
            // Assigning the new connection drops the old one and whatever late answer it held.
            connection_ = Connection(std::move(fd), kManagerLimits);
            broken_ = false;
        }
        connection_.queue(type, {}, wire::bytesOf(payload));
        int32_t status = awaitMessage(connection_, requestDeadline(), answer);
        if (status == 0 && answer->type != replyType) {
            status = -EBADMSG;
        }
        // Every failure, including a wrong reply type, marks the connection broken.
        return status == 0 ? 0 : fail(status);
    }

    int32_t fail(int32_t status) {
        broken_ = true;
        return status;
    }

    Connection connection_;
    // After a failed exchange the stream may hold a late answer, so the next request starts a
    // fresh connection.
    bool broken_ = false;
};

}  // namespace

sp<IBinder> ServiceManager::lookupService(const String16& name) {
    sp<IBinder> service;
    // Any failure gives null, so a busy manager looks the same as an unknown name here.
    return getService(name, &service) == 0 ? service : nullptr;
}

Vector<String16> ServiceManager::enumerateServices() {
    Vector<String16> names;
    // A failure gives an empty list, the same as no services.
    return listServices(&names) == 0 ? names : Vector<String16>();
}

const char* serviceManagerPath() {
    const char* path = std::getenv(kServiceManagerPathVariable);
    // An empty value falls back to the default like an unset one.
    return path != nullptr && path[0] != '\0' ? path : kDefaultServiceManagerPath;
}

// Each call opens its own connection; null when the manager cannot be reached.
sp<ServiceManager> defaultServiceManager() {
    UniqueFd fd;
    if (connectToPath(serviceManagerPath(), &fd) != 0) {
        return nullptr;
    }
    return makeStrong<ServiceManagerProxy>(std::move(fd));
}

}  // namespace corvane
