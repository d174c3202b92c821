// Fuzz target: arbitrary words, separated by NUL bytes, as call arguments (intent included).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "call.h"

namespace {

constexpr size_t kMaxWords = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    text.push_back('\0');
    std::vector<char*> words;
    for (size_t at = 0; at < size && words.size() < kMaxWords; at = text.find('\0', at) + 1) {
        words.push_back(text.data() + at);
    }
    int cursor = 0;
    corvane::Parcel parcel;
    std::string error =
        ostrel::writeCallArguments(static_cast<int>(words.size()), words.data(), &cursor, &parcel);
    if (cursor < 0 || cursor > static_cast<int>(words.size()) ||
        (error.empty() && cursor != static_cast<int>(words.size()))) {
        __builtin_trap();
    }
    return 0;
}
