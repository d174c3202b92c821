// The default answers of a local object, transactions to it from its own process, and the
// answers it gives later.
#include "corvane/ServiceObject.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "corvane/Parcel.h"
#include "host/ReplyRoute.h"
#include "transport/Timeouts.h"
#include "wire/Wire.h"

namespace corvane {

namespace {

// The route of the transaction whose onTransact runs on this thread, until deferReply takes
// it; saved and restored around nested calls.
thread_local std::unique_ptr<ReplyRoute>* tUnclaimedRoute = nullptr;

// An answer to a caller in this process, which waits for it on its own thread.
struct LocalAnswer {
    std::mutex mutex;  // guards everything below
    std::condition_variable arrived;
    // given tells an answer from none: status and reply keep their defaults until deliver sets all
    // three under the mutex.
    bool given = false;
    int32_t status = 0;
    Parcel reply;
};

// Shares LocalAnswer with the waiting sendTransaction, so an answer deferred and given after the
// wait timed out still has live storage to land in.
class LocalRoute : public ReplyRoute {
  public:
    explicit LocalRoute(std::shared_ptr<LocalAnswer> answer) : answer_(std::move(answer)) {}

    void deliver(int32_t status, Parcel reply) override {
        std::lock_guard lock(answer_->mutex);
        answer_->given = true;
        answer_->status = status;
        answer_->reply = std::move(reply);
        answer_->arrived.notify_all();
    }

  private:
    std::shared_ptr<LocalAnswer> answer_;
};

}  // namespace

// For example, status 0 with a reply over kMaxParcelSize becomes -EMSGSIZE; a nonzero status
// passes unchanged whatever the reply holds.
int32_t checkedReplyStatus(int32_t status, const Parcel& reply) {
    return status == 0 && reply.dataSize() > kMaxParcelSize ? -EMSGSIZE : status;
}

void runTransaction(ServiceObject& object, const Caller& caller, uint32_t code, const Parcel& data,
                    uint32_t flags, std::unique_ptr<ReplyRoute> route) {
    Parcel reply;
    // Saving the outer route lets an onTransact that itself calls sendTransaction on this thread
    // have deferReply find the inner route, and the outer one again once the inner call returns.
    std::unique_ptr<ReplyRoute>* outer = tUnclaimedRoute;
    tUnclaimedRoute = &route;
    int32_t status = object.onTransact(caller, code, data, &reply, flags);
    tUnclaimedRoute = outer;
    // route is null here when the call was one-way or deferReply took it; either way the route's
    // holder answers, or nobody does. A nonzero status travels with an empty parcel.
    if (route != nullptr) {
        status = checkedReplyStatus(status, reply);
        route->deliver(status, status == 0 ? std::move(reply) : Parcel());
    }
}

DeferredReply ServiceObject::deferReply() {
    // Outside onTransact, in a one-way call, or on a second call for the same transaction there is
    // no route, and the empty DeferredReply returned makes send fail with -EINVAL.
    if (tUnclaimedRoute == nullptr || *tUnclaimedRoute == nullptr) {
        return DeferredReply();
    }
    return DeferredReply(std::move(*tUnclaimedRoute));
}

int32_t ServiceObject::sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                       uint32_t flags) {
    Parcel discarded;
    Parcel* out = reply != nullptr ? reply : &discarded;
    out->clear();
    Caller self{::getuid(), ::getgid(), ::getpid()};
    // A one-way call runs to its end on this thread and reports 0 whatever onTransact returned.
    if ((flags & kFlagOneWay) != 0) {
        runTransaction(*this, self, code, data, flags, nullptr);
        return 0;
    }
    auto answer = std::make_shared<LocalAnswer>();
    runTransaction(*this, self, code, data, flags, std::make_unique<LocalRoute>(answer));
    std::unique_lock lock(answer->mutex);
    // An answer kept for later comes from another thread; kNoReply never comes at all.
    bool given = answer->arrived.wait_for(lock, requestTimeout(), [&] { return answer->given; });
    if (!given || answer->status == kNoReply) {
        return -ETIMEDOUT;
    }
    if (answer->status == 0) {
        *out = std::move(answer->reply);
    }
    return answer->status;
}

int32_t ServiceObject::onTransact(const Caller& /*caller*/, uint32_t code, const Parcel& data,
                                  Parcel* reply, uint32_t flags) {
    return onTransact(code, data, reply, flags);
}

int32_t ServiceObject::onTransact(uint32_t code, const Parcel& /*data*/, Parcel* reply,
                                  uint32_t /*flags*/) {
    if (code != kInterfaceQueryCode) {
        return -EBADRQC;
    }
    reply->writeString16(interfaceToken_);
    return 0;
}

DeferredReply::DeferredReply() = default;

DeferredReply::DeferredReply(std::unique_ptr<ReplyRoute> route) : route_(std::move(route)) {}

// A route never answered is still answered once, with kDroppedReply, so its caller does not wait
// out the whole timeout.
DeferredReply::~DeferredReply() {
    if (route_ != nullptr) {
        route_->deliver(kDroppedReply, Parcel());
    }
}

DeferredReply::DeferredReply(DeferredReply&& other) noexcept : route_(std::move(other.route_)) {}

// Assigning over a pending reply answers that one with kDroppedReply before taking the other's
// route.
DeferredReply& DeferredReply::operator=(DeferredReply&& other) noexcept {
    if (this != &other) {
        if (route_ != nullptr) {
            route_->deliver(kDroppedReply, Parcel());
        }
        route_ = std::move(other.route_);
    }
    return *this;
}

int32_t DeferredReply::send(int32_t status, Parcel reply) {
    if (route_ == nullptr) {
        return -EINVAL;
    }
    // Moving the route out first leaves route_ null, so a second send returns -EINVAL and the
    // destructor delivers nothing more.
    std::unique_ptr<ReplyRoute> route = std::move(route_);
    status = checkedReplyStatus(status, reply);
    route->deliver(status, status == 0 ? std::move(reply) : Parcel());
    return 0;
}

}  // namespace corvane
