// Registering objects with the service manager and serving their clients from one poll loop.
#include "corvane/ServiceHost.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <unordered_map>
#include <vector>

#include "Connection.h"
#include "Messages.h"
#include "Socket.h"
#include "Wire.h"
#include "corvane/Parcel.h"
#include "corvane/ServiceManager.h"

namespace corvane {

namespace {

// A client that does not read its answers stops being read once this much waits for it.
constexpr size_t kMaxClientBacklog = 16u << 20;
// CONNECT messages may arrive in bursts while a registration is answered.
constexpr size_t kMaxPendingConnections = 1024;

}  // namespace

// Rejects empty and over-length names and any unit below 0x20 or equal to 0x7F, so a name holding
// a tab (0x09) fails.
bool isValidServiceName(const String16& name) {
    if (name.empty() || name.size() > kMaxServiceNameLength) {
        return false;
    }
    return std::none_of(name.units().begin(), name.units().end(),
                        [](char16_t unit) { return unit < 0x20 || unit == 0x7F; });
}

// One manager connection carries registrations and incoming CONNECT messages with descriptors;
// objects_ maps registration ids to objects, and each accepted client holds its own connection
// bound to one object.
class HostLoop {
  public:
    explicit HostLoop(UniqueFd fd)
        : manager_(std::move(fd),
                   Connection::Limits{wire::kMaxManagerReply, kMaxPendingConnections}) {}

    int32_t addService(const String16& name, const sp<ServiceObject>& object) {
        if (!isValidServiceName(name) || object == nullptr) {
            return -EINVAL;
        }
        // Ids start at 1 and only grow; the object is recorded before the request goes out so that
        // a CONNECT arriving during the wait can find it.
        int32_t id = nextObjectId_++;
        objects_.emplace(id, object);
        manager_.queue(wire::kRegister, {}, wire::bytesOf(wire::encodeRegister(id, name)));
        Deadline deadline = requestDeadline();
        for (;;) {
            Message message;
            int32_t status = awaitMessage(manager_, deadline, &message);
            // CONNECT messages that arrive before the register reply are accepted and the wait
            // goes on under the same deadline.
            if (status == 0 && message.type == wire::kConnect) {
                status = acceptClient(message);
                if (status == 0) {
                    continue;
                }
            } else if (status == 0) {
                std::optional<int32_t> answer = wire::decodeStatus(message.payload);
                // Any other message type, or a payload without a status, counts as -EBADMSG, and
                // every failure unregisters the id locally.
                status = message.type == wire::kRegisterReply && answer ? *answer : -EBADMSG;
            }
            if (status != 0) {
                objects_.erase(id);
            }
            return status;
        }
    }

    int32_t serve(int stopFd) {
        std::vector<pollfd> polled;
        for (;;) {
            polled.clear();
            polled.push_back({stopFd, POLLIN, 0});
            polled.push_back(eventsFor(manager_, true));
            for (const auto& client : clients_) {
                // A client with 16 MiB or more waiting is polled for POLLOUT only, so it is not
                // read until it drains.
                bool readable = client->connection.pendingOutputBytes() < kMaxClientBacklog;
                polled.push_back(eventsFor(client->connection, readable));
            }
            if (::poll(polled.data(), polled.size(), -1) < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return -errno;
            }
            // Any event on the stop descriptor ends serving with 0, before other events of that
            // round are handled.
            if (polled[0].revents != 0) {
                return 0;
            }
            // Clients accepted below are polled from the next round on.
            size_t clientCount = clients_.size();
            // Clients are served before the manager, because accepting appends to clients_ and the
            // round's poll slots i + 2 must still match.
            for (size_t i = 0; i < clientCount; ++i) {
                if (polled[i + 2].revents != 0) {
                    serviceClient(*clients_[i]);
                }
            }
            if (polled[1].revents != 0) {
                if (int32_t status = serviceManagerEvents(); status != 0) {
                    return status;
                }
            }
            // Closed clients are removed only after the round, so indices stay aligned; removal
            // destroys their connections.
            std::erase_if(clients_, [](const auto& client) { return client->closed; });
        }
    }

  private:
    struct Client {
        Client(UniqueFd fd, sp<ServiceObject> target)
            : connection(std::move(fd), Connection::Limits{wire::kMaxParcelPayload, 0}),
              object(std::move(target)) {}
        Connection connection;
        sp<ServiceObject> object;
        bool closed = false;
    };

    static pollfd eventsFor(const Connection& connection, bool readable) {
        short events = static_cast<short>((readable ? POLLIN : 0) |
                                          (connection.hasPendingOutput() ? POLLOUT : 0));
        return pollfd{connection.fd(), events, 0};
    }

    int32_t acceptClient(const Message& message) {
        std::optional<int32_t> id = wire::decodeConnect(message.payload);
        // The descriptor is taken before the payload is checked, so a CONNECT always consumes its
        // descriptor; one for an unknown id is dropped and still counts as success.
        UniqueFd fd = manager_.takeFd();
        if (!id || !fd) {
            return -EBADMSG;
        }
        auto object = objects_.find(*id);
        if (object != objects_.end()) {
            clients_.push_back(std::make_unique<Client>(std::move(fd), object->second));
        }
        return 0;
    }

    int32_t serviceManagerEvents() {
        int32_t received = manager_.receive();
        Message message;
        int32_t taken;
        while ((taken = manager_.takeMessage(&message)) == 1) {
            // Outside addService only CONNECT is expected; anything else, or a malformed one, ends
            // serve().
            if (message.type != wire::kConnect || acceptClient(message) != 0) {
                return -EBADMSG;
            }
        }
        if (taken < 0) {
            return taken;
        }
        // Messages read before a close are still handled before the close is reported as
        // -ECONNRESET.
        if (received != 0) {
            return -ECONNRESET;
        }
        return manager_.send() == 0 ? 0 : -ECONNRESET;
    }

    void serviceClient(Client& client) {
        int32_t received = client.connection.receive();
        Message message;
        int32_t taken;
        while ((taken = client.connection.takeMessage(&message)) == 1) {
            if (message.type != wire::kTransaction) {
                taken = -EBADMSG;
                break;
            }
            answer(client, message);
        }
        // A protocol error, a read failure or close, or a failed write marks the client closed;
        // serve() drops it after the round.
        if (taken < 0 || received != 0 || client.connection.send() != 0) {
            client.closed = true;
        }
    }

    static void answer(Client& client, Message& message) {
        Parcel data;
        data.setData(std::move(message.payload));
        Parcel reply;
        int32_t status = client.object->onTransact(message.arg0, data, &reply, message.arg1);
        // With kNoReply nothing is queued for this transaction.
        if (status == ServiceObject::kNoReply) {
            return;
        }
        // An oversized reply becomes -EMSGSIZE, and any nonzero status is sent with an empty body.
        if (status == 0 && reply.dataSize() > kMaxParcelSize) {
            status = -EMSGSIZE;
        }
        ByteBuffer body;
        if (status == 0) {
            body = reply.releaseData();
        }
        client.connection.queue(wire::kReply, {static_cast<uint32_t>(status), 0}, std::move(body));
    }

    Connection manager_;
    std::unordered_map<int32_t, sp<ServiceObject>> objects_;
    int32_t nextObjectId_ = 1;
    std::vector<std::unique_ptr<Client>> clients_;
};

ServiceHost::ServiceHost() = default;
ServiceHost::~ServiceHost() = default;

int32_t ServiceHost::connect() {
    UniqueFd fd;
    if (int32_t status = connectToPath(serviceManagerPath(), &fd); status != 0) {
        return status;
    }
    // Calling connect() again replaces the loop with its registrations and clients.
    loop_ = std::make_unique<HostLoop>(std::move(fd));
    return 0;
}

int32_t ServiceHost::addService(const String16& name, const sp<ServiceObject>& object) {
    // Both calls return -ENOTCONN until connect() succeeds.
    return loop_ == nullptr ? -ENOTCONN : loop_->addService(name, object);
}

int32_t ServiceHost::serve(int stopFd) {
    return loop_ == nullptr ? -ENOTCONN : loop_->serve(stopFd);
}

}  // namespace corvane
