// Message headers: six 32-bit fields in the order they are declared.
#include "wire/Wire.h"

#include "wire/Codec.h"

namespace corvane::wire {

using codec::getUint32;
using codec::putUint32;

void encodeHeader(uint8_t* out, const Header& header) {
    putUint32(out, header.type);
    putUint32(out + 4, header.length);
    putUint32(out + 8, header.arg0);
    putUint32(out + 12, header.arg1);
    putUint32(out + 16, header.arg2);
    putUint32(out + 20, header.arg3);
}

Header decodeHeader(const uint8_t* in) {
    return Header{getUint32(in),      getUint32(in + 4),  getUint32(in + 8),
                  getUint32(in + 12), getUint32(in + 16), getUint32(in + 20)};
}

}  // namespace corvane::wire
