// Fuzz target: arbitrary bytes read as a parcel by typed reads the input chooses, then dumped;
// the same bytes decoded as UTF-8 and encoded back.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>

#include "corvane/Parcel.h"
#include "corvane/String8.h"
#include "corvane/TextOutput.h"
#include "corvane/UniqueFd.h"

namespace {

constexpr size_t kMaxReads = 32;

enum Read : uint8_t { kInt32, kString16, kStatus, kReadKinds };

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane;
    static UniqueFd sink(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (size == 0) {
        return 0;
    }
    size_t reads = std::min<size_t>(data[0] % kMaxReads, size - 1);
    const uint8_t* choices = data + 1;
    const uint8_t* bytes = choices + reads;
    size_t length = size - 1 - reads;

    Parcel parcel;
    parcel.setData(bytes, length);
    for (size_t i = 0; i < reads; ++i) {
        switch (choices[i] % kReadKinds) {
            case kInt32:
                parcel.readInt32();
                break;
            case kString16:
                (void)String8(parcel.readString16());
                break;
            default:
                if (parcel.readStatus() == 0 && parcel.readPosition() > parcel.dataSize()) {
                    __builtin_trap();
                }
        }
    }
    if (parcel.readPosition() > parcel.dataSize()) {
        __builtin_trap();
    }
    TextOutput stream(sink.get(), TextOutput::Flush::kWhenFull);
    parcel.print(stream, 0);

    String16 decoded(reinterpret_cast<const char*>(bytes), length);
    if (decoded.size() > length) {
        __builtin_trap();  // one unit at most per byte
    }
    (void)String8(decoded);
    return 0;
}
