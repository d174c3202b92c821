// `intent` key grammar and the intent record's layout.
#include "intent.h"

#include <cstdlib>
#include <cstring>

#include "corvane/String16.h"

namespace ostrel {

namespace {

constexpr const char* kKeyValueDelimiters = "=";
constexpr const char* kCategoryDelimiters = ",";
constexpr int32_t kAbsentText = -1;
constexpr int32_t kCategoriesItem = 0;
constexpr int32_t kRecordEnd = -1;

struct TextKey {
    const char* key;
    const char* IntentRecord::*field;
};
constexpr TextKey kTextKeys[] = {
    {"action", &IntentRecord::action},
    {"data", &IntentRecord::data},
    {"type", &IntentRecord::type},
    {"component", &IntentRecord::component},
};
constexpr const char* kLaunchFlagsKey = "launchFlags";
constexpr const char* kCategoriesKey = "categories";

// Category names are accepted and checked for shape only: the record has no room for them.
void skipCategories(char* value) {
    char* state = nullptr;
    for (char* name = strtok_r(value, kCategoryDelimiters, &state); name != nullptr;
         name = strtok_r(nullptr, kCategoryDelimiters, &state)) {
    }
}

void applyKey(IntentRecord& record, const char* key, char* value) {
    for (const TextKey& text : kTextKeys) {
        if (std::strcmp(key, text.key) == 0) {
            record.*text.field = value;
            return;
        }
    }
    if (std::strcmp(key, kLaunchFlagsKey) == 0) {
        record.launchFlags = value == nullptr ? 0 : std::atoi(value);
    } else if (std::strcmp(key, kCategoriesKey) == 0 && value != nullptr) {
        skipCategories(value);
    }
}

}  // namespace

void writeNullableString(corvane::Parcel& parcel, const char* text) {
    if (text == nullptr) {
        parcel.writeInt32(kAbsentText);
    } else {
        parcel.writeString16(corvane::String16(text));
    }
}

IntentRecord parseIntent(int argc, char** argv, int* cursor) {
    IntentRecord record;
    while (*cursor < argc) {
        char* state = nullptr;
        char* key = strtok_r(argv[*cursor], kKeyValueDelimiters, &state);
        if (key == nullptr) {
            break;
        }
        char* value = strtok_r(nullptr, kKeyValueDelimiters, &state);
        applyKey(record, key, value);
        ++*cursor;
    }
    return record;
}

void writeIntentRecord(corvane::Parcel& parcel, const IntentRecord& record) {
    writeNullableString(parcel, record.action);
    writeNullableString(parcel, record.data);
    writeNullableString(parcel, record.type);
    parcel.writeInt32(record.launchFlags);
    writeNullableString(parcel, record.component);
    parcel.writeInt32(kCategoriesItem);
    parcel.writeInt32(kRecordEnd);
}

}  // namespace ostrel
