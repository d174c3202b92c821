// UTF-16 string value, the text type of names, tokens and parcel strings.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "corvane/Export.h"

namespace corvane {

class CORVANE_EXPORT String16 {
  public:
    String16() = default;
    // Decodes NUL-terminated UTF-8; every byte of an ill-formed sequence becomes U+FFFD.
    // A null pointer gives the empty string.
    explicit String16(const char* utf8);
    String16(const char* utf8, size_t length);
    explicit String16(std::u16string units) : units_(std::move(units)) {}
    String16(const char16_t* units, size_t length) : units_(units, length) {}

    size_t size() const { return units_.size(); }
    bool empty() const { return units_.empty(); }
    char16_t operator[](size_t index) const { return units_[index]; }
    const char16_t* data() const { return units_.data(); }
    const std::u16string& units() const { return units_; }

    friend bool operator==(const String16&, const String16&) = default;
    friend auto operator<=>(const String16& a, const String16& b) { return a.units_ <=> b.units_; }

  private:
    std::u16string units_;
};

}  // namespace corvane
