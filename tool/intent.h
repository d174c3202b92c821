// The `intent` argument of `call`: key=value words turned into one fixed-layout record.
#pragma once

#include <cstdint>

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

// Reads words from argv[*cursor] on, each split in place at "=" into key and value, up to the
// first word that yields no key; leaves *cursor there. Unknown keys are ignored.
IntentRecord parseIntent(int argc, char** argv, int* cursor);

void writeIntentRecord(corvane::Parcel& parcel, const IntentRecord& record);

}  // namespace ostrel
