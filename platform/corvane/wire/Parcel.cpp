// Parcel layout, bounded reads and the hexdump-style dump.
#include "corvane/Parcel.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "corvane/IBinder.h"
#include "corvane/TextOutput.h"
#include "wire/Codec.h"

namespace corvane {

namespace {

using codec::padded;

// The length that marks a null string; readString16 takes it as an empty string without an error.
constexpr int32_t kNullStringLength = -1;
constexpr size_t kDumpRowBytes = 16;
// Dump text is handed to the stream every 1024 rows, 16 KiB of parcel bytes, so the string never
// holds the whole dump.
constexpr size_t kDumpRowsPerEmit = 1024;

// Adds one line: the offset as eight hex digits, each byte as two hex digits with an extra gap
// after the eighth, blanks for missing bytes so the text column lines up, then a printable ASCII
// character or a dot per byte; offset 0x10 prints as 00000010.
void appendDumpRow(std::string& out, size_t offset, const uint8_t* row, size_t count) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\n  ";
    for (int shift = 28; shift >= 0; shift -= 4) {
        out += kHex[(offset >> shift) & 0xF];
    }
    out += "  ";
    for (size_t i = 0; i < kDumpRowBytes; ++i) {
        if (i < count) {
            out += kHex[row[i] >> 4];
            out += kHex[row[i] & 0xF];
            out += ' ';
        } else {
            out += "   ";
        }
        if (i == kDumpRowBytes / 2 - 1) {
            out += ' ';
        }
    }
    out += " |";
    for (size_t i = 0; i < count; ++i) {
        out += row[i] >= 0x20 && row[i] < 0x7F ? static_cast<char>(row[i]) : '.';
    }
    out += '|';
}

}  // namespace

// Returns where the new bytes start; at size 4, grow(6) resizes to 12 and zeroes bytes 10 and 11.
// The pointer is good only until the buffer next grows.
uint8_t* Parcel::grow(size_t length) {
    size_t at = bytes_.size();
    bytes_.resize(at + padded(length));
    // Growth leaves bytes unwritten; the caller writes `length` of them, the padding is zero.
    std::fill(bytes_.begin() + static_cast<ptrdiff_t>(at + length), bytes_.end(), 0);
    return bytes_.data() + at;
}

void Parcel::writeInt32(int32_t value) {
    codec::putUint32(grow(sizeof(value)), static_cast<uint32_t>(value));
}

void Parcel::writeString16(const String16& text) {
    writeInt32(static_cast<int32_t>(text.size()));
    // An empty string grows by nothing and leaves only its length.
    uint8_t* out = grow(text.size() * codec::kUnitBytes);
    for (size_t i = 0; i < text.size(); ++i) {
        codec::putUnit(out + i * codec::kUnitBytes, text[i]);
    }
}

void Parcel::writeInterfaceToken(const String16& token) {
    writeString16(token);
}

int32_t Parcel::writeStrongBinder(const sp<IBinder>& object) {
    if (object != nullptr) {
        return -EOPNOTSUPP;
    }
    writeInt32(0);
    writeInt32(0);
    return 0;
}

void Parcel::appendBytes(const uint8_t* bytes, size_t length) {
    // Inserted rather than grown and copied, so large appends touch their bytes once.
    bytes_.insert(bytes_.end(), bytes, bytes + length);
    // Pads the whole buffer, not just the appended bytes, to the next multiple of 4 with zeros.
    bytes_.resize(padded(bytes_.size()), 0);
}

void Parcel::fail() const {
    // The error stays until setData, resetForFill or clear; moving the position to the end makes
    // every later read fail too.
    readStatus_ = -EBADMSG;
    readPosition_ = bytes_.size();
}

const uint8_t* Parcel::consume(size_t length) const {
    size_t span = padded(length);
    // Written as a subtraction so position plus span cannot overflow; with 10 bytes at position 8,
    // a 4-byte read needs 4 > 2 and fails.
    if (readStatus_ != 0 || span > bytes_.size() - readPosition_) {
        fail();
        return nullptr;
    }
    const uint8_t* at = bytes_.data() + readPosition_;
    readPosition_ += span;
    return at;
}

int32_t Parcel::readInt32() const {
    const uint8_t* in = consume(sizeof(int32_t));
    return in == nullptr ? 0 : static_cast<int32_t>(codec::getUint32(in));
}

String16 Parcel::readString16() const {
    int32_t length = readInt32();
    // A failed length read returns 0, so the status must be checked before the length is taken as
    // real.
    if (readStatus_ != 0 || length == kNullStringLength) {
        return String16();
    }
    if (length < 0) {
        fail();
        return String16();
    }
    const uint8_t* in = consume(static_cast<size_t>(length) * codec::kUnitBytes);
    if (in == nullptr) {
        return String16();
    }
    std::u16string units(static_cast<size_t>(length), u'\0');
    for (size_t i = 0; i < units.size(); ++i) {
        units[i] = codec::getUnit(in + i * codec::kUnitBytes);
    }
    return String16(std::move(units));
}

void Parcel::setData(const uint8_t* bytes, size_t length) {
    bytes_.assign(bytes, bytes + length);
    readPosition_ = 0;
    readStatus_ = 0;
}

void Parcel::setData(ByteBuffer&& bytes) {
    bytes_ = std::move(bytes);
    readPosition_ = 0;
    readStatus_ = 0;
}

ByteBuffer Parcel::releaseData() {
    ByteBuffer bytes = std::move(bytes_);
    clear();
    return bytes;
}

uint8_t* Parcel::resetForFill(size_t length) {
    bytes_.assign(length, 0);
    readPosition_ = 0;
    readStatus_ = 0;
    return bytes_.data();
}

void Parcel::clear() {
    resetForFill(0);
}

void Parcel::print(TextOutput& stream, uint32_t /*flags*/) const {
    std::string text = "Parcel(" + std::to_string(bytes_.size()) + " bytes)";
    for (size_t offset = 0; offset < bytes_.size(); offset += kDumpRowBytes) {
        appendDumpRow(text, offset, bytes_.data() + offset,
                      std::min(kDumpRowBytes, bytes_.size() - offset));
        // After every 1024th row; with exactly 16384 bytes the final emit below sends an empty
        // string.
        if ((offset / kDumpRowBytes + 1) % kDumpRowsPerEmit == 0) {
            stream.emit(text.data(), text.size());
            text.clear();
        }
    }
    stream.emit(text.data(), text.size());
}

}  // namespace corvane
