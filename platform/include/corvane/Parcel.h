// Parcel: the typed message container carried by a transaction and its reply.
#pragma once

#include <cstddef>
#include <cstdint>

#include "corvane/ByteBuffer.h"
#include "corvane/Export.h"
#include "corvane/IBinder.h"
#include "corvane/RefBase.h"
#include "corvane/String16.h"

namespace corvane {

class TextOutput;

// The largest parcel that travels; a larger one fails with -EMSGSIZE.
inline constexpr size_t kMaxParcelSize = 8u << 20;

// Values are appended in call order, each starting at a multiple of 4 bytes and zero-padded to
// the next one; integers are little-endian. Reads never leave the parcel: a short or malformed
// value reads as empty (0, empty string) and sets a sticky error that readStatus() reports.
class CORVANE_EXPORT Parcel {
  public:
    Parcel() = default;

    void writeInt32(int32_t value);
    // The length in code units as an int32, then the code units, 2 bytes each.
    void writeString16(const String16& text);
    void writeInterfaceToken(const String16& token);
    // Only a null reference can travel (two int32 zeros); a live object is refused with
    // -EOPNOTSUPP and nothing is written.
    [[nodiscard]] int32_t writeStrongBinder(const sp<IBinder>& object);
    // Appends bytes verbatim, padded to the next multiple of 4.
    void appendBytes(const uint8_t* bytes, size_t length);

    int32_t readInt32() const;
    // A length of -1 reads as an empty string without error.
    String16 readString16() const;
    // 0 while every read so far was whole; -EBADMSG after a short or malformed one.
    int32_t readStatus() const { return readStatus_; }
    size_t readPosition() const { return readPosition_; }

    const uint8_t* data() const { return bytes_.data(); }
    size_t dataSize() const { return bytes_.size(); }
    // Replaces the contents with length bytes, taken as they are, and rewinds reading.
    void setData(const uint8_t* bytes, size_t length);
    // Takes bytes over without copying them, and rewinds reading.
    void setData(ByteBuffer&& bytes);
    // Gives the contents up without copying them; the parcel is empty afterwards.
    ByteBuffer releaseData();
    // Resizes to length zero bytes and rewinds reading; for filling the parcel in place.
    uint8_t* resetForFill(size_t length);
    void clear();

    // "Parcel(N bytes)", then each 16-byte row as hexdump -Cv shows it, on its own line
    // indented by two spaces; no line end after the last row.
    void print(TextOutput& stream, uint32_t flags) const;

  private:
    uint8_t* grow(size_t length);
    const uint8_t* consume(size_t length) const;
    void fail() const;

    ByteBuffer bytes_;
    mutable size_t readPosition_ = 0;
    mutable int32_t readStatus_ = 0;
};

}  // namespace corvane
