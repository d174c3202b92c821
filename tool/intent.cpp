// `intent` key grammar and the intent record's layout.
#include "intent.h"

#include <cstring>
#include <optional>
#include <string_view>

#include "Keywords.h"
#include "Number.h"
#include "corvane/String16.h"

namespace ostrel {

namespace {

constexpr const char* kKeyValueSeparators = "=";
constexpr int32_t kAbsentText = -1;
constexpr int32_t kCategoriesItem = 0;
constexpr int32_t kRecordEnd = -1;

struct TextKey {
    std::string_view key;
    // A pointer to one of IntentRecord's text members, so applyKey can set whichever field the key
    // names through one loop.
    const char* IntentRecord::*field;
};
constexpr TextKey kTextKeys[] = {
    {"action", &IntentRecord::action},
    {"data", &IntentRecord::data},
    {"type", &IntentRecord::type},
    {"component", &IntentRecord::component},
};
constexpr const char* kLaunchFlagsKey = "launchFlags";

struct KeyValue {
    std::string_view key;
    const char* value;  // null when absent
};

// Splits without writing into the word, so that a value keeps every '=' inside it.
KeyValue split(const char* word) {
    // Example: "==action=a=b" gives key "action" and value "a=b"; "type=" and "type" both give a
    // null value.
    const char* key = word + std::strspn(word, kKeyValueSeparators);
    size_t keyLength = std::strcspn(key, kKeyValueSeparators);
    const char* value = key + keyLength;
    value += std::strspn(value, kKeyValueSeparators);
    return {{key, keyLength}, *value == '\0' ? nullptr : value};
}

// Keys the record has no field for, "categories" among them, are accepted and change nothing.
std::string applyKey(IntentRecord& record, const KeyValue& pair) {
    for (const TextKey& text : kTextKeys) {
        if (pair.key == text.key) {
            // A later word with the same key overwrites the earlier one, and a key without a value
            // resets the field to absent.
            record.*text.field = pair.value;
            return {};
        }
    }
    if (pair.key != kLaunchFlagsKey) {
        return {};
    }
    if (pair.value == nullptr) {
        // launchFlags with no value resets the flags to 0 rather than failing.
        record.launchFlags = 0;
        return {};
    }
    std::optional<uint32_t> flags = parseNumber(pair.value);
    if (!flags) {
        return invalidInteger(pair.value, kLaunchFlagsKey);
    }
    record.launchFlags = static_cast<int32_t>(*flags);
    return {};
}

}  // namespace

void writeNullableString(corvane::Parcel& parcel, const char* text) {
    if (text == nullptr) {
        parcel.writeInt32(kAbsentText);
    } else {
        parcel.writeString16(corvane::String16(text));
    }
}

std::string parseIntent(int argc, char** argv, int* cursor, IntentRecord* record) {
    for (; *cursor < argc && !isCallKeyword(argv[*cursor]); ++*cursor) {
        KeyValue pair = split(argv[*cursor]);
        // A word with no key, such as "" or "===", ends the intent without being consumed.
        if (pair.key.empty()) {
            break;
        }
        if (std::string error = applyKey(*record, pair); !error.empty()) {
            return error;
        }
    }
    return {};
}

void writeIntentRecord(corvane::Parcel& parcel, const IntentRecord& record) {
    writeNullableString(parcel, record.action);
    writeNullableString(parcel, record.data);
    writeNullableString(parcel, record.type);
    // launchFlags sits between type and component as a plain int32, so a launchFlags value of
    // 4294967295 goes out as -1.
    parcel.writeInt32(record.launchFlags);
    writeNullableString(parcel, record.component);
    // The record always closes with an int32 0 and an int32 -1 after the component, whatever keys
    // were given.
    parcel.writeInt32(kCategoriesItem);
    parcel.writeInt32(kRecordEnd);
}

}  // namespace ostrel
