// The words that introduce call's typed arguments; they also end an intent's key=value words.
#pragma once

namespace ostrel {

inline constexpr const char* kIntegerKeyword = "i32";
inline constexpr const char* kStringKeyword = "s16";
inline constexpr const char* kNullKeyword = "null";
inline constexpr const char* kIntentKeyword = "intent";

bool isCallKeyword(const char* word);

}  // namespace ostrel
