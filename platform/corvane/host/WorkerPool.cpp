// Jobs queued by the host's loop, run on a pool of threads, and their answers posted back.
#include "host/WorkerPool.h"

#include <sys/eventfd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "host/ReplyRoute.h"

namespace corvane {

namespace {

using ChainKey = std::pair<uint64_t, int32_t>;  // client serial, object id

bool isOneWay(const Job& job) {
    return (job.flags & kFlagOneWay) != 0;
}

}  // namespace

// What the loop and the workers share; it lives on while an answer kept for later may still
// be posted to it.
struct PoolShared {
    std::mutex mutex;               // guards every member below but wake
    std::condition_variable ready;  // jobs queued, or stopping
    std::deque<Job> queue;
    // One-way jobs waiting for the one before them of the same client and object; a key is
    // here while a one-way job of it is queued or running.
    std::map<ChainKey, std::deque<Job>> chains;
    std::vector<Done> done;
    // Set while wake is readable; and whether every Done makes it so, for a loop that waits
    // for what the jobs held to come back.
    bool signalled = false;
    bool wakeForEvery = false;
    bool stopping = false;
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

void work(const std::shared_ptr<PoolShared>& shared) {
    std::unique_lock lock(shared->mutex);
    for (;;) {
        shared->ready.wait(lock, [&] { return shared->stopping || !shared->queue.empty(); });
        if (shared->stopping) {
            return;
        }
        Job job = std::move(shared->queue.front());
        shared->queue.pop_front();
        lock.unlock();
        run(shared, job);
        lock.lock();
        if (!isOneWay(job)) {
            continue;
        }
        auto chain = shared->chains.find({job.client, job.objectId});
        if (chain == shared->chains.end()) {
            continue;  // its client went meanwhile
        }
        if (chain->second.empty()) {
            shared->chains.erase(chain);
        } else {
            // Next in line, ahead of everyone: its turn was waiting for this job only.
            shared->queue.push_front(std::move(chain->second.front()));
            chain->second.pop_front();
        }
    }
}

}  // namespace

WorkerPool::WorkerPool() : shared_(std::make_shared<PoolShared>()) {}

WorkerPool::~WorkerPool() {
    stop();
}

int WorkerPool::wakeFd() const {
    return shared_->wake.get();
}

int32_t WorkerPool::start(size_t count) {
    try {
        while (threads_.size() < count) {
            threads_.emplace_back([shared = shared_] { work(shared); });
        }
    } catch (const std::system_error& error) {
        stop();
        return error.code().value() != 0 ? -error.code().value() : -EAGAIN;
    }
    return 0;
}

void WorkerPool::stop() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
    }
    shared_->ready.notify_all();
    for (std::thread& thread : threads_) {
        thread.join();
    }
    threads_.clear();
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = false;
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
    std::erase_if(shared_->queue, [&](const Job& job) {
        if (job.client != client) {
            return false;
        }
        dropped.push_back(job.serial);
        return true;
    });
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
