// WorkerPool: the threads that take turns at a host's loop and run its transactions, and the
// mailbox their answers come back to the loop through.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "corvane/ByteBuffer.h"
#include "corvane/Caller.h"
#include "corvane/ServiceObject.h"
#include "corvane/UniqueFd.h"
#include "host/ClientOutlet.h"

namespace corvane {

struct Job {
    uint64_t serial = 0;  // names the job in its Done
    uint64_t client = 0;  // the serial of the client connection it came on
    uint32_t id = 0;      // the client's transaction id
    uint32_t code = 0;
    uint32_t flags = 0;
    int32_t objectId = 0;
    sp<ServiceObject> object;
    Caller caller;
    ByteBuffer data;
    std::shared_ptr<ClientOutlet> outlet;  // where its reply is written
};

// A job that finished, or whose answer came later. answered is false when the loop has nothing
// to send the client: a one-way job, kNoReply, or a reply its thread wrote itself.
struct Done {
    uint64_t serial = 0;
    uint64_t client = 0;
    uint32_t id = 0;
    bool answered = false;
    int32_t status = 0;
    ByteBuffer reply;
    bool begun = false;  // its thread wrote part of the reply: the loop writes the rest
};

struct PoolShared;

// The threads of a host take turns at its loop. One of them leads: it runs the loop, and runs
// the transactions a round of the loop found itself, so that a call costs no hand-off between
// threads. Another watches: when the leader is still at the same transactions at two of its
// looks in a row, the watcher queues those not started and leads in its place, so that the
// host keeps reading. The others run what is queued.
class WorkerPool {
  public:
    // The leader's own transactions keep the loop waiting for one to two looks. Looking costs
    // a wake-up, so the watcher dozes while the leader runs nothing itself.
    static constexpr std::chrono::microseconds kLook{1000};
    static constexpr int kLooksBeforeDozing = 100;

    // One turn at the loop: the status it ended with once serving is over, or nullopt when
    // another thread leads now.
    using Lead = std::function<std::optional<int32_t>()>;

    WorkerPool();
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Readable while Done entries wait; -1 when it could not be made.
    int wakeFd() const;
    // Runs lead on the calling thread, and on threads of the pool whenever the leader is held
    // up, with slots transactions at most at once, until a turn ends serving. Returns its
    // status, or a negative errno when the threads could not start, once every thread has
    // joined; the running transactions finish first, and the queued ones wait for the next
    // serve.
    int32_t serve(size_t slots, const Lead& lead);

    // Runs jobs, none of them one-way, one after another on the leader's thread, or queues
    // them when no watcher could take the loop over or no slot is free. False when another
    // thread took the loop over meanwhile, and the jobs not started then are queued.
    [[nodiscard]] bool runHere(std::deque<Job> jobs);
    // Queues job. One-way jobs of one client to one object run one after another, in the
    // order submitted.
    void submit(Job job);
    // Drops the jobs of client that have not started; their serials.
    std::vector<uint64_t> dropClient(uint64_t client);
    // What finished since the last call, in no particular order.
    std::vector<Done> takeDone();
    // Whether wakeFd() is to become readable for every Done, rather than only for those the
    // loop must act on; true when some wait to be taken and everyDone is set.
    bool armWake(bool everyDone);

  private:
    std::shared_ptr<PoolShared> shared_;
};

}  // namespace corvane
