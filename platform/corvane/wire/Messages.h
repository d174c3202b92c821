// Encoders and checked decoders for the payload of each message type.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "corvane/Caller.h"
#include "corvane/Parcel.h"
#include "corvane/String16.h"
#include "wire/Wire.h"

namespace corvane::wire {

using Payload = std::span<const uint8_t>;

inline Payload bytesOf(const Parcel& parcel) {
    return {parcel.data(), parcel.dataSize()};
}

struct RegisterRequest {
    int32_t objectId;
    String16 name;
};

struct EnumerateRequest {
    bool fromStart;
    String16 after;
};

// The manager's answer to a lookup: when status is 0, the object and the process that holds it,
// and whether a new connection to that process travels with the answer.
struct LookupAnswer {
    int32_t status = 0;
    HostKey host = 0;
    int32_t objectId = 0;
    bool hasConnection = false;
};

struct EnumeratePage {
    int32_t status;
    std::vector<String16> names;
    bool more;
};

Parcel encodeRegister(int32_t objectId, const String16& name);
Parcel encodeLookup(const String16& name);
Parcel encodeEnumerate(const EnumerateRequest& request);
Parcel encodeStatus(int32_t status);
Parcel encodeLookupAnswer(const LookupAnswer& answer);
Parcel encodeConnect(const Caller& caller);
Parcel encodeEnumeratePage(std::span<const String16> names, bool more);
// The bytes one name adds to an enumerate page, for keeping pages under their bound.
size_t enumeratedSize(const String16& name);

// Each decoder accepts exactly one well-formed payload and nothing else: a short, long or
// malformed one gives nullopt.
std::optional<RegisterRequest> decodeRegister(Payload payload);
std::optional<String16> decodeLookup(Payload payload);
std::optional<EnumerateRequest> decodeEnumerate(Payload payload);
std::optional<int32_t> decodeStatus(Payload payload);
std::optional<LookupAnswer> decodeLookupAnswer(Payload payload);
std::optional<Caller> decodeConnect(Payload payload);
std::optional<EnumeratePage> decodeEnumeratePage(Payload payload);

}  // namespace corvane::wire
