// WorkerPool: the threads that run a host's transactions, and the mailbox their answers come
// back to the host's loop through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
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

class WorkerPool {
  public:
    WorkerPool();
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Readable while Done entries wait; -1 when it could not be made.
    int wakeFd() const;
    // Starts count threads; 0, or a negative errno with none left running.
    [[nodiscard]] int32_t start(size_t count);
    // Lets the running jobs finish and joins every thread; queued jobs wait for the next start.
    void stop();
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
    std::vector<std::thread> threads_;
};

}  // namespace corvane
