// keyvalue-client: finds example.keyvalue through the service manager and makes one call.
#include <corvane/IBinder.h>
#include <corvane/Parcel.h>
#include <corvane/ServiceManager.h>
#include <corvane/String8.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "KeyValue.h"

using namespace corvane;

namespace {

// Usage errors exit with 2 and every other failure with 1, so a caller can tell a bad command line
// from a failed call.
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
// Statuses from -4095 to -1 are negative errnos.
constexpr int32_t kLowestErrno = -4095;

struct Command {
    const char* word;
    keyvalue::Code code;
    int arguments;  // words after the command word, each written as a String16
};

constexpr Command kCommands[] = {
    {"put", keyvalue::kPut, 2},
    {"get", keyvalue::kGet, 1},
    {"count", keyvalue::kCount, 0},
};

int fail(const char* what, const char* detail) {
    std::fprintf(stderr, "keyvalue-client: %s%s\n", what, detail);
    return kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
    const Command* command = nullptr;
    // A command matches only on both its word and its exact argument count: 'keyvalue-client get
    // foo' has argc 3, and 3 - 2 = 1 matches get, while 'get' alone or 'get a b' leaves command
    // null and prints the usage.
    for (const Command& candidate : kCommands) {
        if (argc > 1 && std::strcmp(argv[1], candidate.word) == 0 &&
            argc - 2 == candidate.arguments) {
            command = &candidate;
        }
    }
    if (command == nullptr) {
        std::fprintf(stderr, "usage: keyvalue-client put KEY VALUE | get KEY | count\n");
        return kExitUsage;
    }

    sp<ServiceManager> manager = defaultServiceManager();
    if (manager == nullptr) {
        return fail("cannot reach the service manager at ", serviceManagerPath());
    }
    sp<IBinder> store = manager->lookupService(String16(keyvalue::kServiceName));
    if (store == nullptr) {
        return fail("no service registered as ", keyvalue::kServiceName);
    }

    Parcel data;
    data.writeInterfaceToken(String16(keyvalue::kInterfaceToken));
    // Arguments go out in command-line order after the token, so put sends the key before the
    // value, as kPut expects.
    for (int i = 2; i < argc; ++i) {
        data.writeString16(String16(argv[i]));
    }
    Parcel reply;
    int32_t status = store->sendTransaction(command->code, data, &reply, 0);
    // Only get turns -ENOENT into a message naming the key; argv[2] exists here because get
    // matched with exactly one argument.
    if (status == -ENOENT && command->code == keyvalue::kGet) {
        return fail("no value for ", argv[2]);
    }
    // Any other status is the service's own, to be shown as a number, not an errno.
    if (status < 0 && status >= kLowestErrno) {
        return fail("call failed: ", std::strerror(-status));
    }
    // Reaching here means a positive status or one below -4095, such as -5000, printed as a bare
    // number.
    if (status != 0) {
        std::fprintf(stderr, "keyvalue-client: call failed with status %d\n", status);
        return kExitFailure;
    }
    // Values are printed only when the reply read cleanly; the final check below then reports a
    // malformed reply.
    if (command->code == keyvalue::kGet) {
        String8 value(reply.readString16());
        if (reply.readStatus() == 0) {
            std::printf("%s\n", value.c_str());
        }
    } else if (command->code == keyvalue::kCount) {
        int32_t count = reply.readInt32();
        if (reply.readStatus() == 0) {
            std::printf("%d\n", count);
        }
    }
    return reply.readStatus() == 0 ? 0 : fail("malformed reply", "");
}
