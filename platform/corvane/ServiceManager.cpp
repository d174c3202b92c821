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

class ServiceManagerProxy : public ServiceManager {
  public:
    explicit ServiceManagerProxy(UniqueFd fd)
        : connection_(std::move(fd), Connection::Limits{wire::kMaxManagerReply, 1}) {}

    sp<IBinder> lookupService(const String16& name) override {
        if (!isValidServiceName(name)) {
            return nullptr;
        }
        Message answer;
        if (!request(wire::kLookup, wire::encodeLookup(name), wire::kLookupReply, &answer)) {
            return nullptr;
        }
        std::optional<int32_t> status = wire::decodeStatus(answer.payload);
        if (!status) {
            broken_ = true;
            return nullptr;
        }
        if (*status != 0) {
            return nullptr;
        }
        UniqueFd fd = connection_.takeFd();
        if (!fd) {
            broken_ = true;
            return nullptr;
        }
        return makeStrong<RemoteBinder>(std::move(fd));
    }

    Vector<String16> enumerateServices() override {
        Vector<String16> names;
        wire::EnumerateRequest next{true, String16()};
        for (;;) {
            Message answer;
            if (!request(wire::kEnumerate, wire::encodeEnumerate(next), wire::kEnumerateReply,
                         &answer)) {
                return {};
            }
            std::optional<wire::EnumeratePage> page = wire::decodeEnumeratePage(answer.payload);
            // A page that cannot advance would loop forever.
            if (!page || page->status != 0 || (page->more && page->names.empty())) {
                broken_ = true;
                return {};
            }
            if (page->more) {
                next = wire::EnumerateRequest{false, page->names.back()};
            }
            for (String16& name : page->names) {
                names.add(std::move(name));
            }
            if (!page->more) {
                return names;
            }
        }
    }

  private:
    bool request(uint32_t type, const Parcel& payload, uint32_t replyType, Message* answer) {
        if (broken_) {
            return false;
        }
        connection_.queue(type, {}, wire::bytesOf(payload));
        if (awaitMessage(connection_, requestDeadline(), answer) != 0 ||
            answer->type != replyType) {
            broken_ = true;
            return false;
        }
        return true;
    }

    Connection connection_;
    // After a failed exchange the stream may hold a late answer, so it is never used again.
    bool broken_ = false;
};

}  // namespace

const char* serviceManagerPath() {
    const char* path = std::getenv(kServiceManagerPathVariable);
    return path != nullptr && path[0] != '\0' ? path : kDefaultServiceManagerPath;
}

sp<ServiceManager> defaultServiceManager() {
    UniqueFd fd;
    if (connectToPath(serviceManagerPath(), &fd) != 0) {
        return nullptr;
    }
    return makeStrong<ServiceManagerProxy>(std::move(fd));
}

}  // namespace corvane
