// Jobs queued by the host's loop, run on a pool of threads, and their answers posted back.
#include "host/WorkerPool.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "host/ReplyRoute.h"

namespace corvane {

namespace {

using ChainKey = std::pair<uint64_t, int32_t>;  // client serial, object id

bool isOneWay(const Job& job) {
    return (job.flags & kFlagOneWay) != 0;
}

}  // namespace

// What the loop and the threads share; it lives on while an answer kept for later may still
// be posted to it.
struct PoolShared {
    std::mutex mutex;  // guards every member below but wake, and hands the loop over
    // Jobs runnable, the watcher's place free, or stopping.
    std::condition_variable ready;
    std::deque<Job> queue;
    // One-way jobs waiting for the one before them of the same client and object; a key is
    // here while a one-way job of it is queued or running.
    std::map<ChainKey, std::deque<Job>> chains;
    std::vector<Done> done;
    // Set while wake is readable; and whether every Done makes it so, for a loop that waits
    // for what the jobs held to come back.
    bool signalled = false;
    bool wakeForEvery = false;
    size_t slots = 0;    // jobs that may run at once
    size_t running = 0;  // jobs running, the leader's own among them
    // A thread looks in on the leader every kLook; it dozes once the leader has run no job of
    // its own for kLooksBeforeDozing looks, and the leader wakes it with its next one.
    std::condition_variable watcherWake;
    bool watching = false;
    bool dozing = false;
    bool leaderBusy = false;   // the leader runs jobs: the watcher may take the loop over
    uint64_t leaderTurns = 0;  // the times the leader ran jobs itself, counting one going on
    std::deque<Job> held;      // the leader's jobs still to run, queued if it is replaced
    bool stopping = false;
    int32_t status = 0;  // what the turn that ended serving returned
    const UniqueFd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};

    // urgent: the loop has to act on it, not only take back what the job held.
    void post(Done entry, bool urgent) {
        std::lock_guard lock(mutex);
        done.push_back(std::move(entry));
        if (!signalled && (urgent || wakeForEvery)) {
            uint64_t one = 1;
            ssize_t written = ::write(wake.get(), &one, sizeof(one));
            (void)written;  // the counter only fails to grow when it is already far past 0
            signalled = true;
        }
    }

    bool runnable() const { return !queue.empty() && running < slots; }

    void stop() {
        stopping = true;
        ready.notify_all();
        watcherWake.notify_all();
    }
};

namespace {

class HostRoute : public ReplyRoute {
  public:
    HostRoute(std::shared_ptr<PoolShared> shared, const Job& job)
        : shared_(std::move(shared)),
          outlet_(job.outlet),
          serial_(job.serial),
          client_(job.client),
          id_(job.id) {}

    void deliver(int32_t status, Parcel reply) override {
        if (status == ServiceObject::kNoReply) {
            shared_->post(Done{serial_, client_, id_, false, 0, {}}, false);
            return;
        }
        ByteBuffer data = reply.releaseData();
        // Written here, the reply costs no wake-up of the loop on its way.
        ClientOutlet::Sent sent = outlet_->trySend(id_, status, data);
        if (sent == ClientOutlet::Sent::kRefused) {
            shared_->post(Done{serial_, client_, id_, true, status, std::move(data)}, true);
            return;
        }
        bool begun = sent == ClientOutlet::Sent::kBegun;
        shared_->post(Done{serial_, client_, id_, false, 0, {}, begun}, begun);
    }

  private:
    std::shared_ptr<PoolShared> shared_;
    std::shared_ptr<ClientOutlet> outlet_;
    uint64_t serial_;
    uint64_t client_;
    uint32_t id_;
};

void run(const std::shared_ptr<PoolShared>& shared, Job& job) {
    Parcel data;
    data.setData(std::move(job.data));
    if (isOneWay(job)) {
        runTransaction(*job.object, job.caller, job.code, data, job.flags, nullptr);
        // Nothing answers, but what the job held goes back.
        shared->post(Done{job.serial, job.client, job.id, false, 0, {}}, false);
    } else {
        runTransaction(*job.object, job.caller, job.code, data, job.flags,
                       std::make_unique<HostRoute>(shared, job));
    }
    job.object = nullptr;
}

// Called with the lock held, once a job has run: gives its slot back, and lets the next
// one-way job of its chain go first.
void finished(PoolShared& shared, const Job& job) {
    --shared.running;
    if (!isOneWay(job)) {
        return;
    }
    auto chain = shared.chains.find({job.client, job.objectId});
    if (chain == shared.chains.end()) {
        return;  // its client went meanwhile
    }
    if (chain->second.empty()) {
        shared.chains.erase(chain);
    } else {
        // Next in line, ahead of everyone: its turn was waiting for this job only.
        shared.queue.push_front(std::move(chain->second.front()));
        chain->second.pop_front();
    }
}

// Looks in on the leader, with the lock held on entry and on return, until it has been running
// the same jobs of its own at two looks in a row; then queues those it has not started, and
// leads in its place. True when this thread leads now, false when serving stops.
bool watch(PoolShared& shared, std::unique_lock<std::mutex>& lock) {
    shared.watching = true;
    // A turn counts when it starts, so a busy leader with the count of the last look has been
    // at the same jobs since then.
    uint64_t turnsAtLastLook = shared.leaderTurns;
    int idleLooks = 0;
    for (;;) {
        if (idleLooks == WorkerPool::kLooksBeforeDozing) {
            shared.dozing = true;
            shared.watcherWake.wait(lock, [&] { return shared.stopping || !shared.dozing; });
            idleLooks = 0;
        } else {
            shared.watcherWake.wait_for(lock, WorkerPool::kLook);
        }
        if (shared.stopping) {
            shared.watching = false;
            shared.dozing = false;
            return false;
        }
        if (shared.leaderBusy && shared.leaderTurns == turnsAtLastLook) {
            shared.leaderBusy = false;
            shared.watching = false;
            for (Job& job : shared.held) {
                shared.queue.push_back(std::move(job));
            }
            shared.held.clear();
            // Idle threads run those, and one of them watches in this one's place.
            shared.ready.notify_all();
            return true;
        }
        bool idle = !shared.leaderBusy && shared.leaderTurns == turnsAtLastLook;
        idleLooks = idle ? idleLooks + 1 : 0;
        turnsAtLastLook = shared.leaderTurns;
    }
}

// Plays whatever part the pool needs of this thread until serving stops.
void takeTurns(const std::shared_ptr<PoolShared>& shared, const WorkerPool::Lead& lead,
               bool leading) {
    std::unique_lock lock(shared->mutex);
    for (;;) {
        if (leading) {
            lock.unlock();
            std::optional<int32_t> ended = lead();
            lock.lock();
            leading = false;
            if (ended) {
                shared->status = *ended;
                shared->stop();
                return;
            }
        }
        shared->ready.wait(
            lock, [&] { return shared->stopping || shared->runnable() || !shared->watching; });
        if (shared->stopping) {
            return;
        }
        if (shared->runnable()) {
            Job job = std::move(shared->queue.front());
            shared->queue.pop_front();
            ++shared->running;
            lock.unlock();
            run(shared, job);
            lock.lock();
            finished(*shared, job);
            continue;
        }
        leading = watch(*shared, lock);
    }
}

}  // namespace

WorkerPool::WorkerPool() : shared_(std::make_shared<PoolShared>()) {}

WorkerPool::~WorkerPool() = default;

int WorkerPool::wakeFd() const {
    return shared_->wake.get();
}

int32_t WorkerPool::serve(size_t slots, const Lead& lead) {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->slots = slots;
        shared_->stopping = false;
        shared_->status = 0;
    }
    std::vector<std::thread> threads;
    int32_t failed = 0;
    try {
        // One thread besides the slots' and the caller, so that when every slot is busy one
        // thread still leads and another watches.
        while (threads.size() < slots + 1) {
            threads.emplace_back(takeTurns, shared_, std::cref(lead), false);
        }
    } catch (const std::system_error& error) {
        failed = error.code().value() != 0 ? -error.code().value() : -EAGAIN;
    }
    if (failed == 0) {
        takeTurns(shared_, lead, true);
    } else {
        std::lock_guard lock(shared_->mutex);
        shared_->stop();
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    std::lock_guard lock(shared_->mutex);
    return failed != 0 ? failed : shared_->status;
}

bool WorkerPool::runHere(std::deque<Job> jobs) {
    std::unique_lock lock(shared_->mutex);
    // Queued jobs go first, and without a watcher a slow job would stall the loop.
    if (!shared_->watching || !shared_->queue.empty() || shared_->running >= shared_->slots) {
        for (Job& job : jobs) {
            shared_->queue.push_back(std::move(job));
        }
        shared_->ready.notify_all();
        return true;
    }
    ++shared_->running;
    shared_->leaderBusy = true;
    ++shared_->leaderTurns;
    if (shared_->dozing) {
        shared_->dozing = false;
        shared_->watcherWake.notify_one();
    }
    shared_->held = std::move(jobs);
    while (shared_->leaderBusy && !shared_->held.empty()) {
        Job job = std::move(shared_->held.front());
        shared_->held.pop_front();
        lock.unlock();
        run(shared_, job);
        lock.lock();
    }
    --shared_->running;
    if (shared_->runnable()) {
        shared_->ready.notify_one();
    }
    if (!shared_->leaderBusy) {
        return false;
    }
    shared_->leaderBusy = false;
    return true;
}

void WorkerPool::submit(Job job) {
    {
        std::lock_guard lock(shared_->mutex);
        if (isOneWay(job)) {
            auto [chain, fresh] = shared_->chains.try_emplace({job.client, job.objectId});
            if (!fresh) {
                chain->second.push_back(std::move(job));
                return;
            }
        }
        shared_->queue.push_back(std::move(job));
    }
    shared_->ready.notify_one();
}

std::vector<uint64_t> WorkerPool::dropClient(uint64_t client) {
    std::vector<uint64_t> dropped;
    std::lock_guard lock(shared_->mutex);
    auto drop = [&](const Job& job) {
        if (job.client != client) {
            return false;
        }
        dropped.push_back(job.serial);
        return true;
    };
    std::erase_if(shared_->queue, drop);
    std::erase_if(shared_->held, drop);
    auto chain = shared_->chains.lower_bound({client, INT32_MIN});
    while (chain != shared_->chains.end() && chain->first.first == client) {
        for (const Job& job : chain->second) {
            dropped.push_back(job.serial);
        }
        chain = shared_->chains.erase(chain);
    }
    return dropped;
}

std::vector<Done> WorkerPool::takeDone() {
    std::vector<Done> taken;
    std::lock_guard lock(shared_->mutex);
    if (shared_->signalled) {
        uint64_t count;
        ssize_t got = ::read(shared_->wake.get(), &count, sizeof(count));
        (void)got;  // readable whenever signalled is set
        shared_->signalled = false;
    }
    taken.swap(shared_->done);
    return taken;
}

bool WorkerPool::armWake(bool everyDone) {
    std::lock_guard lock(shared_->mutex);
    shared_->wakeForEvery = everyDone;
    return everyDone && !shared_->done.empty();
}

}  // namespace corvane
