// The wire protocol shared by the service manager, service hosts and clients.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "corvane/Parcel.h"

namespace corvane::wire {

// The four arguments of a header, which carry a transaction's code, flags, object and id, or a
// reply's status and id, so that a parcel travels as the payload itself and is never copied to
// make room for them. The messages that use them name them below.
struct Args {
    uint32_t arg0 = 0;
    uint32_t arg1 = 0;
    uint32_t arg2 = 0;
    uint32_t arg3 = 0;
};

struct TransactionArgs {
    uint32_t code = 0;
    uint32_t flags = 0;
    int32_t objectId = 0;
    uint32_t id = 0;
};
struct ReplyArgs {
    int32_t status = 0;
    uint32_t id = 0;  // of the transaction it answers
};
struct LookupArgs {
    uint32_t flags = 0;  // kLookupFresh or none
};

constexpr Args pack(const TransactionArgs& named) {
    return {named.code, named.flags, static_cast<uint32_t>(named.objectId), named.id};
}
constexpr Args pack(const ReplyArgs& named) {
    return {static_cast<uint32_t>(named.status), 0, 0, named.id};
}
constexpr Args pack(const LookupArgs& named) {
    return {named.flags};
}
constexpr TransactionArgs transactionArgs(const Args& args) {
    return {args.arg0, args.arg1, static_cast<int32_t>(args.arg2), args.arg3};
}
constexpr ReplyArgs replyArgs(const Args& args) {
    return {static_cast<int32_t>(args.arg0), args.arg3};
}
constexpr LookupArgs lookupArgs(const Args& args) {
    return {args.arg0};
}

// Every message is a fixed header, then `length` bytes of payload.
struct Header {
    uint32_t type;
    uint32_t length;
    uint32_t arg0 = 0;
    uint32_t arg1 = 0;
    uint32_t arg2 = 0;
    uint32_t arg3 = 0;
};
inline constexpr size_t kHeaderSize = 24;

enum MessageType : uint32_t {
    // To the service manager. Payload: a parcel as noted.
    kRegister = 1,   // int32 object id, String16 name
    kLookup = 2,     // String16 name; LookupArgs
    kEnumerate = 3,  // int32 1 and the String16 to start after, or int32 0 to start at the top
    // From the service manager.
    kRegisterReply = 11,   // int32 status
    kLookupReply = 12,     // see LookupAnswer; carries a connection to the holder when it says so
    kEnumerateReply = 13,  // int32 status, int32 count, count String16, int32 1 if more follow
    kConnect = 14,         // the client's uid, gid, pid; carries a new client connection
    // Between a client and a service host; the payload is the parcel's bytes.
    kTransaction = 21,  // TransactionArgs
    kReply = 22,        // ReplyArgs
};

// A lookup with this flag always gets a new connection, even to a holder the client was
// already given one to.
inline constexpr uint32_t kLookupFresh = 1;

// Bounds on what a peer may send, checked before a payload is read.
inline constexpr size_t kMaxParcelPayload = kMaxParcelSize;
inline constexpr size_t kMaxManagerRequest = 1024;
inline constexpr size_t kMaxEnumeratePage = 256u << 10;
inline constexpr size_t kMaxManagerReply = kMaxEnumeratePage + 1024;

// Hosts as the manager names them: never reused within one run of the manager.
using HostKey = uint64_t;

void encodeHeader(uint8_t* out, const Header& header);
Header decodeHeader(const uint8_t* in);

}  // namespace corvane::wire
