// Header encoding: little-endian, whatever the host's byte order.
#include "Wire.h"

namespace corvane::wire {

namespace {

// Writes the least significant byte first, e.g. 0x01020304 as 04 03 02 01, by shifting rather than
// copying memory, so the host's byte order never matters.
void putLittleEndian(uint8_t* out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<uint8_t>(value >> (8 * i));
    }
}

uint32_t getLittleEndian(const uint8_t* in) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        value |= static_cast<uint32_t>(in[i]) << (8 * i);
    }
    return value;
}

}  // namespace

// Six 32-bit fields at 4-byte steps in declaration order: out must hold 24 bytes.
void encodeHeader(uint8_t* out, const Header& header) {
    putLittleEndian(out, header.type);
    putLittleEndian(out + 4, header.length);
    putLittleEndian(out + 8, header.arg0);
    putLittleEndian(out + 12, header.arg1);
    putLittleEndian(out + 16, header.arg2);
    putLittleEndian(out + 20, header.arg3);
}

// Reads the same 24-byte layout back, so decoding an encoded header gives its fields unchanged.
Header decodeHeader(const uint8_t* in) {
    return Header{getLittleEndian(in),      getLittleEndian(in + 4),  getLittleEndian(in + 8),
                  getLittleEndian(in + 12), getLittleEndian(in + 16), getLittleEndian(in + 20)};
}

}  // namespace corvane::wire
