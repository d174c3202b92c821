// Message payloads are parcels; every decoder insists on consuming the payload exactly.
#include "wire/Messages.h"

#include "wire/Codec.h"

namespace corvane::wire {

namespace {

// Copies the payload into a fresh parcel whose reading starts at offset 0 with no error.
Parcel parcelOf(Payload payload) {
    Parcel parcel;
    parcel.setData(payload.data(), payload.size());
    return parcel;
}

// True only when no read fell short and the reads ended on the last byte, so trailing bytes, even
// zero ones, make the payload malformed.
bool wholeAndExact(const Parcel& parcel) {
    return parcel.readStatus() == 0 && parcel.readPosition() == parcel.dataSize();
}

// A boolean on the wire is 0 or 1; anything else is malformed.
std::optional<bool> readFlag(const Parcel& parcel) {
    // A short read gives 0 here, which passes as false; the sticky error it sets is caught by the
    // caller's wholeAndExact.
    int32_t value = parcel.readInt32();
    if (value != 0 && value != 1) {
        return std::nullopt;
    }
    return value == 1;
}

}  // namespace

Parcel encodeRegister(int32_t objectId, const String16& name) {
    Parcel parcel;
    parcel.writeInt32(objectId);
    parcel.writeString16(name);
    return parcel;
}

Parcel encodeLookup(const String16& name) {
    Parcel parcel;
    parcel.writeString16(name);
    return parcel;
}

Parcel encodeEnumerate(const EnumerateRequest& request) {
    Parcel parcel;
    // The flag is the inverse of fromStart: 1 is followed by the name to start after, 0 by
    // nothing.
    parcel.writeInt32(request.fromStart ? 0 : 1);
    if (!request.fromStart) {
        parcel.writeString16(request.after);
    }
    return parcel;
}

Parcel encodeStatus(int32_t status) {
    Parcel parcel;
    parcel.writeInt32(status);
    return parcel;
}

Parcel encodeLookupAnswer(const LookupAnswer& answer) {
    Parcel parcel;
    parcel.writeInt32(answer.status);
    // The 64-bit host goes as two int32 values, low half first: host 0x100000002 is written as 2,
    // then 1.
    parcel.writeInt32(static_cast<int32_t>(static_cast<uint32_t>(answer.host)));
    parcel.writeInt32(static_cast<int32_t>(static_cast<uint32_t>(answer.host >> 32)));
    parcel.writeInt32(answer.objectId);
    parcel.writeInt32(answer.hasConnection ? 1 : 0);
    return parcel;
}

Parcel encodeConnect(const Caller& caller) {
    Parcel parcel;
    parcel.writeInt32(static_cast<int32_t>(caller.uid));
    parcel.writeInt32(static_cast<int32_t>(caller.gid));
    parcel.writeInt32(static_cast<int32_t>(caller.pid));
    return parcel;
}

Parcel encodeEnumeratePage(std::span<const String16> names, bool more) {
    Parcel parcel;
    // The status is always 0, since this encoder only builds successful pages.
    parcel.writeInt32(0);
    parcel.writeInt32(static_cast<int32_t>(names.size()));
    for (const String16& name : names) {
        parcel.writeString16(name);
    }
    parcel.writeInt32(more ? 1 : 0);
    return parcel;
}

// Matches writeString16: a 3-unit name takes 4 length bytes plus 6 unit bytes padded to 8, so 12
// in all.
size_t enumeratedSize(const String16& name) {
    return codec::string16Size(name.size());
}

std::optional<RegisterRequest> decodeRegister(Payload payload) {
    Parcel parcel = parcelOf(payload);
    // Braced initializers are evaluated left to right, so the object id is read before the name; a
    // name with length -1 decodes as an empty one.
    RegisterRequest request{parcel.readInt32(), parcel.readString16()};
    if (!wholeAndExact(parcel)) {
        return std::nullopt;
    }
    return request;
}

std::optional<String16> decodeLookup(Payload payload) {
    Parcel parcel = parcelOf(payload);
    String16 name = parcel.readString16();
    if (!wholeAndExact(parcel)) {
        return std::nullopt;
    }
    return name;
}

std::optional<EnumerateRequest> decodeEnumerate(Payload payload) {
    Parcel parcel = parcelOf(payload);
    std::optional<bool> hasStart = readFlag(parcel);
    if (!hasStart) {
        return std::nullopt;
    }
    // hasStart true means a name follows, so fromStart is its negation.
    EnumerateRequest request{!*hasStart, String16()};
    if (*hasStart) {
        request.after = parcel.readString16();
    }
    if (!wholeAndExact(parcel)) {
        return std::nullopt;
    }
    return request;
}

std::optional<int32_t> decodeStatus(Payload payload) {
    Parcel parcel = parcelOf(payload);
    int32_t status = parcel.readInt32();
    if (!wholeAndExact(parcel)) {
        return std::nullopt;
    }
    return status;
}

std::optional<LookupAnswer> decodeLookupAnswer(Payload payload) {
    Parcel parcel = parcelOf(payload);
    LookupAnswer answer;
    answer.status = parcel.readInt32();
    auto low = static_cast<uint32_t>(parcel.readInt32());
    auto high = static_cast<uint32_t>(parcel.readInt32());
    // Reassembles the halves written by encodeLookupAnswer: low 2 and high 1 give 0x100000002.
    answer.host = (static_cast<HostKey>(high) << 32) | low;
    answer.objectId = parcel.readInt32();
    std::optional<bool> hasConnection = readFlag(parcel);
    // The reads before readFlag may have failed and read 0; wholeAndExact rejects that through the
    // sticky status.
    if (!hasConnection || !wholeAndExact(parcel)) {
        return std::nullopt;
    }
    answer.hasConnection = *hasConnection;
    return answer;
}

std::optional<Caller> decodeConnect(Payload payload) {
    Parcel parcel = parcelOf(payload);
    Caller caller;
    caller.uid = static_cast<uid_t>(parcel.readInt32());
    caller.gid = static_cast<gid_t>(parcel.readInt32());
    caller.pid = static_cast<pid_t>(parcel.readInt32());
    if (!wholeAndExact(parcel)) {
        return std::nullopt;
    }
    return caller;
}

std::optional<EnumeratePage> decodeEnumeratePage(Payload payload) {
    Parcel parcel = parcelOf(payload);
    // Status is read before count, in braced-initializer order.
    EnumeratePage page{parcel.readInt32(), {}, false};
    int32_t count = parcel.readInt32();
    // Each name takes at least 4 bytes, so a count beyond that cannot be honest.
    if (parcel.readStatus() != 0 || count < 0 || static_cast<size_t>(count) > payload.size() / 4) {
        return std::nullopt;
    }
    page.names.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        page.names.push_back(parcel.readString16());
    }
    std::optional<bool> more = readFlag(parcel);
    if (!more || !wholeAndExact(parcel)) {
        return std::nullopt;
    }
    page.more = *more;
    return page;
}

}  // namespace corvane::wire
