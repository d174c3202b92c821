// The `intent` argument of `call`: key=value words turned into one fixed-layout record.
#pragma once

#include <cstdint>
#include <string>

#include "corvane/Parcel.h"

namespace ostrel {

// Text fields point into the argument words they came from; null stands for absent.
struct IntentRecord {
    const char* action = nullptr;
    const char* data = nullptr;
    const char* type = nullptr;
    int32_t launchFlags = 0;
    const char* component = nullptr;
};

// An absent text as the int32 -1, any other as a String16.
void writeNullableString(corvane::Parcel& parcel, const char* text);

// Fills *record from the words at argv[*cursor] on, up to the first word that yields no key or
// is one of call's keywords, and leaves *cursor there. A word's key follows any leading '='
// and runs to the next '='; its value is everything after the run of '=' that follows the key,
// absent when empty. Unknown keys are ignored. Returns an empty string, or the diagnostic
// (without its prefix) for a launchFlags value that is no number.
std::string parseIntent(int argc, char** argv, int* cursor, IntentRecord* record);

void writeIntentRecord(corvane::Parcel& parcel, const IntentRecord& record);

}  // namespace ostrel
