// The key-value store's interface: the name, token and codes its service and clients share.
#pragma once

#include <cstdint>

namespace keyvalue {

inline constexpr const char* kServiceName = "example.keyvalue";
inline constexpr const char* kInterfaceToken = "example.IKeyValue";

// The data of every call opens with the interface token; the arguments follow it.
enum Code : uint32_t {
    kPut = 1,    // String16 key, String16 value; empty reply, or -ENOSPC when the store is full
    kGet = 2,    // String16 key; replies String16 value, or -ENOENT when the key has none
    kCount = 3,  // no arguments; replies int32 the number of keys
};

}  // namespace keyvalue
