// How corvane-stub's objects answer.
#include "StubObject.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "corvane/DeferredReply.h"
#include "corvane/String16.h"
#include "corvane/TextOutput.h"

namespace stub {

namespace {

using namespace corvane;

// The status the interface query gets under --no-token, in place of the base class's answer.
constexpr int32_t kRefusedQueryStatus = -EPERM;

// Lines from several threads at once come out whole.
std::mutex outputMutex;

}  // namespace

StubObject::StubObject(std::string name, const Behaviour& behaviour)
    : ServiceObject(String16(behaviour.token.c_str(), behaviour.token.size())),
      name_(std::move(name)),
      behaviour_(behaviour) {}

// Steps run in a fixed order: log the call, then hang, then defer or drop, then delay, then answer
// the query, then exit, then the fixed status, then echo. So --hang beats --defer, and
// --exit-on-call or --status only take effect after the delay. The interface query is never
// logged, deferred or dropped.
int32_t StubObject::onTransact(const Caller& caller, uint32_t code, const Parcel& data,
                               Parcel* reply, uint32_t flags) {
    bool query = code == kInterfaceQueryCode;
    if (!query) {
        // Flushed before answering, so a test that sees the line knows the call arrived.
        std::string line =
            name_ + " " + std::to_string(code) + " " + std::to_string(data.dataSize());
        if (behaviour_.showCaller) {
            line += " uid=" + std::to_string(caller.uid) + " gid=" + std::to_string(caller.gid) +
                    " pid=" + std::to_string(caller.pid);
        }
        line += "\n";
        std::lock_guard lock(outputMutex);
        aout.emit(line.data(), line.size());
        aout.flush();
    }
    if (behaviour_.hang) {
        return kNoReply;
    }
    // --drop-reply takes the deferred reply and never sends it. When both flags are given, --defer
    // wins and the answer is sent. When deferReply yields nothing, no answer is sent, yet 0 is
    // still returned.
    if (!query && (behaviour_.defer || behaviour_.dropReply)) {
        DeferredReply later = deferReply();
        if (behaviour_.defer && later) {
            answerLater(std::move(later), code, data, flags);
        }
        return 0;
    }
    if (behaviour_.delays(code)) {
        std::this_thread::sleep_for(behaviour_.delay);
    }
    if (query) {
        return behaviour_.answersQuery ? ServiceObject::onTransact(code, data, reply, flags)
                                       : kRefusedQueryStatus;
    }
    // Leaves without a reply and without running destructors; the call's line was already flushed
    // above.
    if (behaviour_.exitOnCall) {
        std::_Exit(0);
    }
    if (behaviour_.status) {
        return *behaviour_.status;
    }
    echo(code, data, flags, reply);
    return 0;
}

// True exactly where onTransact treats the query differently from the base class: refused, hung,
// or delayed.
bool StubObject::answersInterfaceQuery() const {
    return !behaviour_.answersQuery || behaviour_.hang || behaviour_.delays(kInterfaceQueryCode);
}

// The reply is code and flags as two int32s, then the request's bytes. A 12-byte request gets a
// 20-byte reply.
void StubObject::echo(uint32_t code, const Parcel& data, uint32_t flags, Parcel* reply) {
    reply->writeInt32(static_cast<int32_t>(code));
    reply->writeInt32(static_cast<int32_t>(flags));
    reply->appendBytes(data.data(), data.dataSize());
}

void StubObject::answerLater(DeferredReply later, uint32_t code, const Parcel& data,
                             uint32_t flags) {
    Parcel reply;
    // With --status set, the deferred answer is that status with an empty reply.
    std::optional<int32_t> status = behaviour_.status;
    if (!status) {
        echo(code, data, flags, &reply);
    }
    std::chrono::milliseconds delay =
        behaviour_.delays(code) ? behaviour_.delay : std::chrono::milliseconds(0);
    // Captures only copies, never this or behaviour_, so the detached thread touches no StubObject
    // state.
    std::thread([later = std::move(later), reply = std::move(reply), status, delay]() mutable {
        std::this_thread::sleep_for(delay);
        (void)later.send(status.value_or(0), std::move(reply));
    }).detach();
}

}  // namespace stub
