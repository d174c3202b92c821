// The byte order and alignment of everything on the wire, parcels and message headers alike:
// little-endian whatever the host's order, each value padded to four bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane::codec {

inline constexpr size_t kAlignment = 4;
inline constexpr size_t kUnitBytes = 2;  // one UTF-16 code unit

constexpr size_t padded(size_t length) {
    return (length + kAlignment - 1) & ~(kAlignment - 1);
}

// The bytes a String16 of `units` code units takes: its length, then its units, padded.
constexpr size_t string16Size(size_t units) {
    return sizeof(uint32_t) + padded(units * kUnitBytes);
}

inline void putUint32(uint8_t* out, uint32_t value) {
    for (size_t i = 0; i < sizeof(value); ++i) {
        out[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

inline uint32_t getUint32(const uint8_t* in) {
    uint32_t value = 0;
    for (size_t i = 0; i < sizeof(value); ++i) {
        value |= static_cast<uint32_t>(in[i]) << (8 * i);
    }
    return value;
}

inline void putUnit(uint8_t* out, char16_t unit) {
    out[0] = static_cast<uint8_t>(unit);
    out[1] = static_cast<uint8_t>(unit >> 8);
}

inline char16_t getUnit(const uint8_t* in) {
    return static_cast<char16_t>(in[0] | (in[1] << 8));
}

}  // namespace corvane::codec
