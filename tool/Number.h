// The one number grammar of the command line: CODE, the value of i32 and of launchFlags=.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ostrel {

// Optional leading white space, an optional sign, one or more decimal digits and nothing else,
// with a value from -2147483648 to 4294967295. Returns its 32-bit pattern, so that 4294967295
// and -1 give the same; nullopt for anything else.
std::optional<uint32_t> parseNumber(const char* text);

// The diagnostic (without its prefix) for text that should have been a number after keyword.
std::string invalidInteger(const char* text, const char* keyword);

}  // namespace ostrel
