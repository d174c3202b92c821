// ServiceManagerProxy: this process's handle to the service manager and to the hosts it found.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>

#include "client/HostChannel.h"
#include "corvane/ServiceManager.h"
#include "transport/Connection.h"
#include "wire/Messages.h"

namespace corvane {

class ServiceManagerProxy : public ServiceManager {
  public:
    explicit ServiceManagerProxy(UniqueFd fd);

    int32_t getService(const String16& name, sp<IBinder>* service) override;
    int32_t listServices(Vector<String16>* names) override;
    int32_t fetchInterfaceTokens(const Vector<String16>& names, Deadline started,
                                 const TokenReport& report) override;

    // What a lookup answer leads to.
    struct Target {
        wire::HostKey host = 0;
        sp<HostChannel> channel;
        int32_t objectId = 0;
    };
    // resolve's answer when the manager counts on a connection this process no longer has.
    static constexpr int32_t kAskFresh = 1;
    // Whether a lookup status is the manager's answer about the name, not a failure of the
    // manager itself.
    static bool isAnswerAboutName(int32_t status);

    // The manager connection, opened again after a failure closed it; 0 or a negative errno.
    [[nodiscard]] int32_t ensureConnected();
    Connection& connection() { return *connection_; }
    // Forgets the manager connection after a failed exchange: the stream may still hold a late
    // answer, so it is never used again.
    void dropConnection();
    // Turns a kLookupReply into a target: 0, kAskFresh (with target->host set), an answer
    // about the name (-ENOENT, -EAGAIN), or -EBADMSG when the answer breaks the protocol.
    [[nodiscard]] int32_t resolve(const Message& answer, bool fresh, Target* target);

  private:
    [[nodiscard]] int32_t request(uint32_t type, wire::Args args, const Parcel& payload,
                                  uint32_t replyType, Deadline deadline, Message* answer);
    sp<HostChannel> adopt(wire::HostKey host, UniqueFd fd);

    std::optional<Connection> connection_;
    std::unordered_map<wire::HostKey, sp<HostChannel>> channels_;
};

}  // namespace corvane
