// The loop of a service host: one epoll loop reads and writes every connection, on whichever
// thread of its pool leads, and the pool runs the transactions.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/Account.h"
#include "corvane/Caller.h"
#include "corvane/ServiceObject.h"
#include "corvane/String16.h"
#include "corvane/UniqueFd.h"
#include "host/ClientOutlet.h"
#include "host/WorkerPool.h"
#include "transport/Connection.h"
#include "wire/Messages.h"

namespace corvane {

// What a client process's uid, or the whole host, holds on its account.
enum class HostResource : uint8_t {
    kClients,  // client connections
    kBytes,    // requests arriving or waiting for a thread, and answers unread
};
constexpr size_t kHostResourceCount = 2;
using HostAccount = BasicAccount<HostResource, kHostResourceCount>;
using HostCharge = BasicCharge<HostResource, kHostResourceCount>;

// A host has nobody else to tell what goes wrong: a line on standard error, named for the
// program as the programs here name theirs.
void reportOnStderr(const std::string& message);

// What a host says when the manager at the service manager's path fails the check.
std::string refusedManager(const std::string& refusal);

// Everything here but pool_'s insides and each client's outlet belongs to the thread that leads:
// the one that calls addService and serve, and while serving whichever the pool lets lead, the
// pool's lock handing it over. The other threads see only the jobs handed to them, write their
// replies through the outlet under its lock, and hand back the rest through the pool's mailbox.
class HostLoop {
  public:
    using Clock = std::chrono::steady_clock;

    explicit HostLoop(UniqueFd fd);

    int32_t addService(const String16& name, const sp<ServiceObject>& object);

    int32_t serve(int stopFd, size_t threads);

  private:
    // One turn at the loop: the status serving ended with, or nullopt once another thread
    // leads.
    std::optional<int32_t> lead();

    // Runs here the jobs this round found, or queues them, all of them when one is one-way, so
    // that they start in the order they arrived; false when another thread leads meanwhile.
    bool dispatchReady();

    struct Client {
        Client(UniqueFd fd, const Caller& who, uint64_t number, HostCharge clientSlot,
               const std::shared_ptr<HostAccount>& host)
            : connection(std::move(fd), Connection::Limits{wire::kMaxParcelPayload, 0}),
              outlet(std::make_shared<ClientOutlet>(connection.fd())),
              caller(who),
              serial(number),
              slot(std::move(clientSlot)),
              bytes(slot.user(), HostResource::kBytes),
              hostBytes(host, HostResource::kBytes) {}
        // A reply kept for later may come after the loop is gone: it must not reach the
        // descriptor once the number can name another file.
        ~Client() { outlet->close(); }
        Client(const Client&) = delete;
        Client& operator=(const Client&) = delete;
        Connection connection;
        std::shared_ptr<ClientOutlet> outlet;  // written through, by the loop and the pool
        Caller caller;
        uint64_t serial;  // never reused, unlike the descriptor or the address
        HostCharge slot;
        // What the connection makes the host hold, as last counted, on the uid's account and
        // on the host's.
        HostCharge bytes;
        HostCharge hostBytes;
        // The announced size of a large request admitted and still arriving, and when its bytes
        // last came.
        size_t admitted = 0;
        Clock::time_point progressAt;
        size_t progressBytes = 0;
        uint32_t interest = 0;
        bool closed = false;
    };
    // What a job queued or running holds until its Done comes back.
    struct JobCharges {
        HostCharge bytes;
        HostCharge hostBytes;
    };

    int32_t control(int operation, int fd, uint32_t events, uint64_t tag);

    void adoptManager(UniqueFd fd);

    int32_t watchManager();

    // The manager is gone or broke the protocol: keep serving, and find it again later.
    void loseManager();

    int waitTimeoutMs() const;

    // A large request whose bytes stopped coming for a whole request timeout, after which its
    // client has given up on it, goes with its connection, and so does what it was charged.
    void dropStalled();

    // Sends again, together, the registrations the manager refused, once their delay is up.
    void retryRefused();

    void queueRegistration(const String16& name, int32_t id, bool retry);

    void reconnectIfDue();

    int32_t acceptClient(const Message& message);

    void managerEvents();

    std::shared_ptr<HostAccount> accountOf(uid_t uid);

    // Whether client may be read now. One filling an admitted request always may, so that what
    // was admitted completes; one whose next request waits to be let in may not, so that its
    // bytes wait in the kernel rather than here; others wait while their uid or the host is at
    // its bound.
    bool mayRead(const Client& client);

    // The length of a large request whose header is here and which is not let in yet.
    static std::optional<size_t> awaitedLength(const Client& client);

    // A large request is let in only when what it announces fits in what its uid and the host
    // have left besides what this client holds already; storage still grows only as its bytes
    // arrive.
    bool admit(Client& client, size_t length);

    void recount(Client& client);

    // events: what the wait reported for client, none when it was not the wait that called.
    void serviceClient(Client& client, uint32_t events = 0);

    // Writes what client's connection holds, first the rest of a reply a thread began. 0, or a
    // negative errno once the client is gone.
    int32_t send(Client& client);

    void updateInterest(Client& client);

    // Clients held back by a bound, or waiting for a large request to be let in, go on once
    // some of it was given back.
    void resumePaused();

    void close(Client& client);

    void reap();

    // The loop answers what needs no object code: an unknown object, and the interface query
    // of an object that leaves it to the host. Everything else goes to the pool.
    void answer(Client& client, Message& message);

    void finishedJobs();

    std::optional<Connection> manager_;
    UniqueFd epoll_;
    std::unordered_map<int32_t, sp<ServiceObject>> objects_;
    std::vector<std::pair<String16, int32_t>> registrations_;
    struct Registration {
        String16 name;
        int32_t id;
        bool retry;  // sent again after a refusal
    };
    // The names registered again whose answers are yet to come, in the order they were sent,
    // and those refused, to be sent again once reconnectAt_ comes.
    std::deque<Registration> awaitedRegistrations_;
    std::vector<Registration> refused_;
    // Why the last manager found was refused, so that it is said once.
    std::string lastRefusal_;
    int32_t nextObjectId_ = 1;
    size_t clientLimit_;
    std::unordered_map<int, std::unique_ptr<Client>> clients_;
    std::unordered_map<uint64_t, Client*> bySerial_;
    uint64_t nextClientSerial_ = 1;
    std::shared_ptr<HostAccount> hostAccount_;
    std::shared_ptr<HostAccount> othersAccount_;
    uid_t ownUid_;
    // How long a large request may go without a byte arriving.
    std::chrono::milliseconds stallBound_;
    std::unordered_map<uid_t, std::weak_ptr<HostAccount>> accounts_;
    WorkerPool pool_;
    std::unordered_map<uint64_t, JobCharges> jobs_;
    std::vector<Job> ready_;  // found this round, handed over at its end
    uint64_t nextJobSerial_ = 1;
    std::unordered_set<Client*> paused_;
    std::unordered_set<Client*> filling_;  // those with a large request admitted
    std::vector<Client*> unfinished_;
    bool budgetFreed_ = false;
    Clock::time_point reconnectAt_;
    std::chrono::milliseconds reconnectDelay_;
};

}  // namespace corvane
