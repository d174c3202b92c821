// keyvalue-service: a key-value store served on the corvane bus under example.keyvalue.
#include <corvane/Parcel.h>
#include <corvane/ServiceHost.h>
#include <corvane/ServiceObject.h>
#include <corvane/Signals.h>
#include <corvane/UniqueFd.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "KeyValue.h"

using namespace corvane;

namespace {

// Every caller shares the store, so it is bounded like any input from outside the process.
constexpr size_t kMaxKeys = 10000;

class KeyValueStore : public ServiceObject {
  public:
    KeyValueStore() : ServiceObject(String16(keyvalue::kInterfaceToken)) {}

    // Runs on any of the host's threads, several at once: the map is read and changed under
    // its lock only.
    int32_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) override {
        if (code != keyvalue::kPut && code != keyvalue::kGet && code != keyvalue::kCount) {
            // The interface query, and -EBADRQC for codes this interface does not have.
            return ServiceObject::onTransact(code, data, reply, flags);
        }
        // A call meant for another interface that happens to use the same code is refused.
        if (data.readString16() != interfaceToken()) {
            return -EBADMSG;
        }
        std::lock_guard lock(mutex_);
        if (code == keyvalue::kCount) {
            reply->writeInt32(static_cast<int32_t>(values_.size()));
            return 0;
        }
        String16 key = data.readString16();
        String16 value = code == keyvalue::kPut ? data.readString16() : String16();
        if (data.readStatus() != 0) {
            return data.readStatus();
        }
        if (code == keyvalue::kGet) {
            auto found = values_.find(key);
            if (found == values_.end()) {
                return -ENOENT;
            }
            reply->writeString16(found->second);
            return 0;
        }
        if (values_.size() >= kMaxKeys && values_.count(key) == 0) {
            return -ENOSPC;
        }
        values_[key] = std::move(value);
        return 0;
    }

  private:
    std::mutex mutex_;  // guards values_
    std::map<String16, String16> values_;
};

int fail(const char* what, int32_t status) {
    std::fprintf(stderr, "keyvalue-service: %s: %s\n", what, std::strerror(-status));
    return 1;
}

}  // namespace

int main() {
    // SIGTERM and SIGINT arrive on a descriptor, which is what serve() watches to stop.
    UniqueFd stop = watchSignals({SIGTERM, SIGINT});
    if (!stop) {
        return fail("cannot watch for signals", -errno);
    }

    ServiceHost host;
    if (int32_t status = host.connect(); status != 0) {
        return fail("cannot reach the service manager", status);
    }
    int32_t status = host.addService(String16(keyvalue::kServiceName), makeStrong<KeyValueStore>());
    if (status != 0) {
        return fail("cannot register", status);
    }
    std::puts("ready");
    std::fflush(stdout);

    status = host.serve(stop.get());
    return status == 0 ? 0 : fail("stopped serving", status);
}
