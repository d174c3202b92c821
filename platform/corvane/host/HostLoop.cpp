// Serving a host's clients: reading requests, handing them to the pool, and writing answers.
#include "host/HostLoop.h"

#include <sys/epoll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/Account.h"
#include "corvane/Parcel.h"
#include "corvane/ServiceHost.h"
#include "corvane/ServiceManager.h"
#include "corvane/ServiceName.h"
#include "corvane/String8.h"
#include "host/ReplyRoute.h"
#include "host/WorkerPool.h"
#include "transport/Connection.h"
#include "transport/Socket.h"
#include "transport/Timeouts.h"
#include "wire/Messages.h"
#include "wire/Wire.h"

namespace corvane {

namespace {

// CONNECT messages may arrive in bursts while a registration is answered.
constexpr size_t kMaxPendingConnections = 1024;
// Requests handled for one client before the others get their turn.
constexpr int kMaxRequestsPerTurn = 32;
constexpr int kMaxEventsPerWait = 64;
// The share of the descriptor limit kept free for what the process does besides serving
// clients, so that the kernel always has room to hand over the next connection.
constexpr rlim_t kReservedDescriptorShare = 8;
constexpr uid_t kRootUid = 0;
// The account that every uid but root's and the host's own draws on too.
constexpr uid_t kOthersUid = static_cast<uid_t>(-1);
// All other uids together hold at most this share of the host's clients and buffered bytes, so
// that the rest stays for root and the host's own uid however many uids join in.
constexpr size_t kOthersShareNumerator = 3;
constexpr size_t kOthersShareDenominator = 4;
constexpr uint64_t kStopTag = 0;
constexpr uint64_t kManagerTag = 1;
constexpr uint64_t kFinishedTag = 2;
// What a queued or running transaction costs its uid beyond its data: the job itself, so that
// empty transactions cannot pile up for free.
constexpr size_t kJobOverhead = 256;
constexpr std::chrono::milliseconds kFirstReconnectDelay{25};
constexpr std::chrono::milliseconds kMaxReconnectDelay{250};
constexpr std::chrono::milliseconds kMaxRetryDelay{1000};

uint32_t interestIn(bool read, bool write) {
    return (read ? uint32_t{EPOLLIN} : 0) | (write ? uint32_t{EPOLLOUT} : 0);
}

size_t othersShare(size_t total) {
    return total / kOthersShareDenominator * kOthersShareNumerator;
}

size_t clientLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return kMaxHostClients;
    }
    return std::min<size_t>(kMaxHostClients,
                            limit.rlim_cur - limit.rlim_cur / kReservedDescriptorShare);
}

}  // namespace

void reportOnStderr(const std::string& message) {
    std::string line = std::string(program_invocation_short_name) + ": " + message + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

std::string refusedManager(const std::string& refusal) {
    return std::string("refusing the service manager at ") + serviceManagerPath() + ": " + refusal;
}

HostLoop::HostLoop(UniqueFd fd)
    : clientLimit_(clientLimit()),
      hostAccount_(std::make_shared<HostAccount>(
          kRootUid, HostAccount::Maxima{clientLimit_, kMaxHostBufferedBytes})),
      othersAccount_(std::make_shared<HostAccount>(
          kOthersUid,
          HostAccount::Maxima{othersShare(clientLimit_), othersShare(kMaxHostBufferedBytes)})),
      ownUid_(::geteuid()),
      stallBound_(requestTimeout()),
      reconnectDelay_(kFirstReconnectDelay) {
    adoptManager(std::move(fd));
}

int32_t HostLoop::addService(const String16& name, const sp<ServiceObject>& object) {
    if (!isValidServiceName(name) || object == nullptr) {
        return -EINVAL;
    }
    if (!manager_) {
        return -ENOTCONN;
    }
    int32_t id = nextObjectId_++;
    objects_.emplace(id, object);
    manager_->queue(wire::kRegister, {}, wire::bytesOf(wire::encodeRegister(id, name)));
    Deadline deadline = requestDeadline();
    for (;;) {
        Message message;
        int32_t status = awaitMessage(*manager_, deadline, &message);
        if (status == 0 && message.type == wire::kConnect) {
            status = acceptClient(message);
            if (status == 0) {
                continue;
            }
        } else if (status == 0) {
            std::optional<int32_t> answer = wire::decodeStatus(message.payload);
            status = message.type == wire::kRegisterReply && answer ? *answer : -EBADMSG;
        }
        if (status != 0) {
            objects_.erase(id);
        } else {
            registrations_.emplace_back(name, id);
        }
        return status;
    }
}

int32_t HostLoop::serve(int stopFd, size_t threads) {
    epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_) {
        return -errno;
    }
    if (int32_t status = control(EPOLL_CTL_ADD, stopFd, EPOLLIN, kStopTag); status != 0) {
        return status;
    }
    if (pool_.wakeFd() < 0) {
        return -EMFILE;
    }
    if (int32_t status = control(EPOLL_CTL_ADD, pool_.wakeFd(), EPOLLIN, kFinishedTag);
        status != 0) {
        return status;
    }
    if (manager_) {
        if (int32_t status = watchManager(); status != 0) {
            return status;
        }
        // A client handed over in the same read as the last registration's answer waits in
        // the connection's buffer, where no readiness of the socket will ever announce it.
        managerEvents();
    }
    for (auto& [fd, client] : clients_) {
        updateInterest(*client);
    }
    return pool_.serve(threads, [this] { return lead(); });
}

std::optional<int32_t> HostLoop::lead() {
    epoll_event events[kMaxEventsPerWait];
    for (;;) {
        // Held back clients wait for what finished jobs give back, so every Done wakes then.
        int timeout = pool_.armWake(!paused_.empty()) ? 0 : waitTimeoutMs();
        int ready = ::epoll_wait(epoll_.get(), events, kMaxEventsPerWait, timeout);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -errno;
        }
        for (int i = 0; i < ready; ++i) {
            uint64_t tag = events[i].data.u64;
            if (tag == kStopTag) {
                return 0;
            }
            if (tag == kManagerTag) {
                managerEvents();
            } else if (tag == kFinishedTag) {
                finishedJobs();
            } else {
                serviceClient(*reinterpret_cast<Client*>(tag), events[i].events);
            }
        }
        // Clients left with whole requests after their turn go again before anyone waits.
        std::vector<Client*> again;
        again.swap(unfinished_);
        for (Client* client : again) {
            if (!client->closed) {
                serviceClient(*client);
            }
        }
        reconnectIfDue();
        dropStalled();
        finishedJobs();
        resumePaused();
        reap();
        if (!dispatchReady()) {
            return std::nullopt;
        }
    }
}

bool HostLoop::dispatchReady() {
    // One-way jobs start from the pool's queue, so a round that has one queues all its jobs,
    // which keeps them in the order they arrived; a round of calls alone runs on this thread.
    bool queued = std::any_of(ready_.begin(), ready_.end(),
                              [](const Job& job) { return (job.flags & kFlagOneWay) != 0; });
    std::deque<Job> here;
    for (Job& job : ready_) {
        if (queued) {
            pool_.submit(std::move(job));
        } else {
            here.push_back(std::move(job));
        }
    }
    ready_.clear();
    return here.empty() || pool_.runHere(std::move(here));
}

int32_t HostLoop::control(int operation, int fd, uint32_t events, uint64_t tag) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = tag;
    return ::epoll_ctl(epoll_.get(), operation, fd, &event) == 0 ? 0 : -errno;
}

void HostLoop::adoptManager(UniqueFd fd) {
    manager_.emplace(std::move(fd),
                     Connection::Limits{wire::kMaxManagerReply, kMaxPendingConnections});
}

int32_t HostLoop::watchManager() {
    return control(EPOLL_CTL_ADD, manager_->fd(), interestIn(true, manager_->hasPendingOutput()),
                   kManagerTag);
}

void HostLoop::loseManager() {
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, manager_->fd(), nullptr);
    manager_.reset();
    reconnectDelay_ = kFirstReconnectDelay;
    reconnectAt_ = Clock::now() + reconnectDelay_;
}

int HostLoop::waitTimeoutMs() const {
    if (!unfinished_.empty()) {
        return 0;
    }
    std::optional<Clock::time_point> due;
    // Reconnecting and sending refused registrations again both wait for reconnectAt_.
    if (!manager_ || !refused_.empty()) {
        due = reconnectAt_;
    }
    for (const Client* client : filling_) {
        due = std::min(due.value_or(Clock::time_point::max()), client->progressAt + stallBound_);
    }
    if (!due) {
        return -1;
    }
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now());
    return static_cast<int>(std::clamp<int64_t>(wait.count(), 0, INT_MAX));
}

void HostLoop::dropStalled() {
    Clock::time_point now = Clock::now();
    std::vector<Client*> stalled;
    for (Client* client : filling_) {
        if (now - client->progressAt >= stallBound_) {
            stalled.push_back(client);
        }
    }
    for (Client* client : stalled) {
        close(*client);
    }
}

void HostLoop::retryRefused() {
    std::vector<Registration> again;
    again.swap(refused_);
    for (const Registration& registration : again) {
        queueRegistration(registration.name, registration.id, true);
    }
    (void)control(EPOLL_CTL_MOD, manager_->fd(), interestIn(true, manager_->hasPendingOutput()),
                  kManagerTag);
}

void HostLoop::queueRegistration(const String16& name, int32_t id, bool retry) {
    manager_->queue(wire::kRegister, {}, wire::bytesOf(wire::encodeRegister(id, name)));
    awaitedRegistrations_.push_back(Registration{name, id, retry});
}

void HostLoop::reconnectIfDue() {
    if (Clock::now() < reconnectAt_) {
        return;
    }
    if (manager_) {
        if (!refused_.empty()) {
            retryRefused();
        }
        return;
    }
    UniqueFd fd;
    std::string refusal;
    // Waiting here would stall every client this host serves.
    int32_t status = connectToManager(serviceManagerPath(), &fd, &refusal, FullBacklog::kFail);
    if (status != 0) {
        // Said once for as long as the same manager is refused, not at every retry.
        if (status == -EPERM && refusal != lastRefusal_) {
            reportOnStderr(refusedManager(refusal));
            lastRefusal_ = refusal;
        }
        reconnectDelay_ = std::min(reconnectDelay_ * 2, kMaxReconnectDelay);
        reconnectAt_ = Clock::now() + reconnectDelay_;
        return;
    }
    lastRefusal_.clear();
    adoptManager(std::move(fd));
    // A new manager knows nothing of us: every name is registered again, answers unread
    // until they come.
    awaitedRegistrations_.clear();
    refused_.clear();
    for (const auto& [name, id] : registrations_) {
        queueRegistration(name, id, false);
    }
    if (watchManager() != 0) {
        loseManager();
    }
}

int32_t HostLoop::acceptClient(const Message& message) {
    std::optional<Caller> caller = wire::decodeConnect(message.payload);
    std::optional<UniqueFd> fd = manager_->takeFd();
    if (!caller || !fd) {
        return -EBADMSG;
    }
    // A descriptor the kernel could not give us leaves its client with a closed end.
    if (!*fd) {
        return 0;
    }
    HostCharge slot(accountOf(caller->uid), HostResource::kClients);
    if (clients_.size() >= clientLimit_ || !slot.resize(1)) {
        return 0;  // refused: the client sees its connection closed
    }
    int key = fd->get();
    auto client = std::make_unique<Client>(std::move(*fd), *caller, nextClientSerial_++,
                                           std::move(slot), hostAccount_);
    Client& added = *client;
    bySerial_.emplace(added.serial, &added);
    clients_.emplace(key, std::move(client));
    if (epoll_) {
        updateInterest(added);
    }
    return 0;
}

void HostLoop::managerEvents() {
    int32_t received = manager_->receive();
    Message message;
    int32_t taken;
    while ((taken = manager_->takeMessage(&message)) == 1) {
        bool handled = false;
        if (message.type == wire::kConnect) {
            handled = acceptClient(message) == 0;
        } else if (message.type == wire::kRegisterReply && !awaitedRegistrations_.empty()) {
            std::optional<int32_t> status = wire::decodeStatus(message.payload);
            // A name refused stays with whoever holds it: the host says so, the first time
            // only, and asks again later, since a name kept for its holder after a restart
            // is free again soon.
            const Registration& awaited = awaitedRegistrations_.front();
            if (status && *status != 0) {
                if (!awaited.retry) {
                    reportOnStderr("the service manager refused to register " +
                                   String8(awaited.name).bytes() +
                                   " again: " + std::strerror(-*status));
                }
                if (refused_.empty()) {
                    reconnectDelay_ = awaited.retry ? std::min(reconnectDelay_ * 2, kMaxRetryDelay)
                                                    : kFirstReconnectDelay;
                    reconnectAt_ = Clock::now() + reconnectDelay_;
                }
                refused_.push_back(awaited);
            }
            awaitedRegistrations_.pop_front();
            handled = status.has_value();
        }
        if (!handled) {
            taken = -EBADMSG;
            break;
        }
    }
    if (taken < 0 || received != 0 || manager_->send() != 0) {
        loseManager();
        return;
    }
    (void)control(EPOLL_CTL_MOD, manager_->fd(), interestIn(true, manager_->hasPendingOutput()),
                  kManagerTag);
}

std::shared_ptr<HostAccount> HostLoop::accountOf(uid_t uid) {
    std::weak_ptr<HostAccount>& slot = accounts_[uid];
    std::shared_ptr<HostAccount> account = slot.lock();
    if (account == nullptr) {
        if (uid == kRootUid || uid == ownUid_) {
            account = std::make_shared<HostAccount>(
                uid,
                HostAccount::Maxima{std::numeric_limits<size_t>::max(), kMaxHostBufferedBytes});
        } else {
            account = std::make_shared<HostAccount>(
                uid, HostAccount::Maxima{kMaxHostClientsPerUid, kMaxHostBufferedBytesPerUid},
                othersAccount_);
        }
        slot = account;
    }
    return account;
}

bool HostLoop::mayRead(const Client& client) {
    if (client.connection.fillingLargeMessage()) {
        return true;
    }
    if (awaitedLength(client)) {
        return false;
    }
    return !client.bytes.user()->full(HostResource::kBytes) &&
           !hostAccount_->full(HostResource::kBytes);
}

std::optional<size_t> HostLoop::awaitedLength(const Client& client) {
    std::optional<size_t> announced = client.connection.announcedLength();
    if (announced && *announced > client.connection.largeMessageThreshold() &&
        *announced <= wire::kMaxParcelPayload) {
        return announced;
    }
    return std::nullopt;
}

bool HostLoop::admit(Client& client, size_t length) {
    size_t wanted = std::max(client.connection.bufferedInputBytes(), length) +
                    client.connection.pendingOutputBytes();
    size_t before = client.bytes.amount();
    if (!client.bytes.resize(wanted)) {
        return false;
    }
    if (!client.hostBytes.resize(wanted)) {
        client.bytes.force(before);
        return false;
    }
    client.admitted = length;
    client.progressAt = Clock::now();
    client.progressBytes = client.connection.bufferedInputBytes();
    filling_.insert(&client);
    recount(client);
    return true;
}

void HostLoop::recount(Client& client) {
    size_t input = client.connection.bufferedInputBytes();
    if (client.connection.fillingLargeMessage()) {
        input = std::max(input, client.admitted);
    }
    size_t now = input + client.connection.pendingOutputBytes();
    if (now < client.bytes.amount()) {
        budgetFreed_ = true;
    }
    client.bytes.force(now);
    client.hostBytes.force(now);
}

void HostLoop::serviceClient(Client& client, uint32_t events) {
    if (client.closed) {
        return;
    }
    bool readable = mayRead(client);
    // A client held back is not read, so its hang-up is seen here or not at all.
    if (!readable && (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
        close(client);
        return;
    }
    int32_t received = readable ? client.connection.receive() : 0;
    if (client.admitted != 0 && client.connection.bufferedInputBytes() > client.progressBytes) {
        client.progressAt = Clock::now();
        client.progressBytes = client.connection.bufferedInputBytes();
    }
    int turn = 0;
    for (; turn < kMaxRequestsPerTurn; ++turn) {
        std::optional<size_t> awaited = awaitedLength(client);
        if (awaited && !admit(client, *awaited)) {
            break;
        }
        Message message;
        int32_t taken = client.connection.takeMessage(&message);
        if (taken == 0) {
            break;
        }
        if (taken < 0 || message.type != wire::kTransaction) {
            close(client);
            return;
        }
        client.admitted = 0;
        filling_.erase(&client);
        answer(client, message);
    }
    bool more = turn == kMaxRequestsPerTurn && client.connection.hasWholeMessage();
    if (received != 0 || send(client) != 0) {
        close(client);
        return;
    }
    recount(client);
    if (more) {
        unfinished_.push_back(&client);
    }
    updateInterest(client);
}

int32_t HostLoop::send(Client& client) {
    std::unique_lock lock = client.outlet->lock();
    if (std::optional<UnsentReply> unsent = client.outlet->takeUnsent()) {
        client.connection.queueFirst(wire::kReply,
                                     wire::pack(wire::ReplyArgs{unsent->status, unsent->id}),
                                     std::move(unsent->payload), unsent->sent);
    }
    int32_t status = client.connection.send();
    client.outlet->setBacklog(client.connection.hasPendingOutput());
    return status;
}

void HostLoop::updateInterest(Client& client) {
    bool readable = mayRead(client);
    // Every client is watched for its hang-up, read or not, so that one that went away
    // while held back gives back what it held.
    uint32_t events = interestIn(readable, client.connection.hasPendingOutput()) | EPOLLRDHUP;
    if (readable) {
        paused_.erase(&client);
    } else {
        paused_.insert(&client);
    }
    if (events == client.interest) {
        return;
    }
    int operation = client.interest == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
    if (control(operation, client.connection.fd(), events, reinterpret_cast<uint64_t>(&client)) ==
        0) {
        client.interest = events;
    }
}

void HostLoop::resumePaused() {
    if (!budgetFreed_) {
        return;
    }
    budgetFreed_ = false;
    std::vector<Client*> waiting(paused_.begin(), paused_.end());
    for (Client* client : waiting) {
        serviceClient(*client);
    }
}

void HostLoop::close(Client& client) {
    client.outlet->close();
    client.closed = true;
    client.admitted = 0;
    filling_.erase(&client);
    paused_.erase(&client);
    if (client.interest != 0) {
        ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, client.connection.fd(), nullptr);
        client.interest = 0;
    }
    client.bytes.force(0);
    client.hostBytes.force(0);
    client.slot.force(0);
    budgetFreed_ = true;
    bySerial_.erase(client.serial);
    // What it sent and no thread has started never runs: it may be told its connection
    // ended, and must be able to trust that.
    for (uint64_t serial : pool_.dropClient(client.serial)) {
        jobs_.erase(serial);
    }
    std::erase_if(ready_, [&](const Job& job) {
        if (job.client != client.serial) {
            return false;
        }
        jobs_.erase(job.serial);
        return true;
    });
}

void HostLoop::reap() {
    std::erase_if(unfinished_, [](const Client* client) { return client->closed; });
    bool closedAny = false;
    std::erase_if(clients_, [&](const auto& entry) {
        closedAny = closedAny || entry.second->closed;
        return entry.second->closed;
    });
    if (closedAny) {
        std::erase_if(accounts_, [](const auto& entry) { return entry.second.expired(); });
    }
}

void HostLoop::answer(Client& client, Message& message) {
    auto [code, flags, objectId, id] = wire::transactionArgs(message.args());
    bool oneWay = (flags & kFlagOneWay) != 0;
    auto object = objects_.find(objectId);
    if (object == objects_.end() ||
        (code == kInterfaceQueryCode && !object->second->answersInterfaceQuery())) {
        if (oneWay) {
            return;
        }
        Parcel reply;
        int32_t status = -ENOENT;
        if (object != objects_.end()) {
            reply.writeString16(object->second->interfaceToken());
            status = checkedReplyStatus(0, reply);
        }
        ByteBuffer body = status == 0 ? reply.releaseData() : ByteBuffer();
        client.connection.queue(wire::kReply, wire::pack(wire::ReplyArgs{status, id}),
                                std::move(body));
        return;
    }
    uint64_t serial = nextJobSerial_++;
    size_t cost = message.payload.capacity() + kJobOverhead;
    JobCharges charges{HostCharge(client.bytes.user(), HostResource::kBytes),
                       HostCharge(hostAccount_, HostResource::kBytes)};
    // Already here, so held whatever the bound; the bound keeps the client from sending more.
    charges.bytes.force(cost);
    charges.hostBytes.force(cost);
    jobs_.emplace(serial, std::move(charges));
    ready_.push_back(Job{serial, client.serial, id, code, flags, objectId, object->second,
                         client.caller, std::move(message.payload), client.outlet});
}

void HostLoop::finishedJobs() {
    std::vector<Client*> answered;
    for (Done& done : pool_.takeDone()) {
        jobs_.erase(done.serial);
        budgetFreed_ = true;
        auto client = bySerial_.find(done.client);
        if (client == bySerial_.end() || !(done.answered || done.begun)) {
            continue;
        }
        if (done.answered) {
            client->second->connection.queue(wire::kReply,
                                             wire::pack(wire::ReplyArgs{done.status, done.id}),
                                             std::move(done.reply));
        }
        answered.push_back(client->second);
    }
    std::sort(answered.begin(), answered.end());
    answered.erase(std::unique(answered.begin(), answered.end()), answered.end());
    for (Client* client : answered) {
        if (send(*client) != 0) {
            close(*client);
            continue;
        }
        recount(*client);
        updateInterest(*client);
    }
}

}  // namespace corvane
