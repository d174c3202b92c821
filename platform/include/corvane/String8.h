// 8-bit string value, used for text headed to byte-oriented output.
#pragma once

#include <cstddef>
#include <string>

#include "corvane/Export.h"

namespace corvane {

class String16;

class CORVANE_EXPORT String8 {
  public:
    String8() = default;
    explicit String8(const char* text) : bytes_(text == nullptr ? "" : text) {}
    // Encodes as UTF-8; an unpaired surrogate becomes U+FFFD.
    explicit String8(const String16& text);

    // Appends the NUL-terminated text; a null pointer appends nothing.
    String8& append(const char* text);
    String8& append(const char* bytes, size_t length);

    size_t size() const { return bytes_.size(); }
    const char* c_str() const { return bytes_.c_str(); }
    const std::string& bytes() const { return bytes_; }

  private:
    std::string bytes_;
};

}  // namespace corvane
