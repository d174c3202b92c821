// The platform's bounds as settings: today's values by default, and only sane numbers taken.
#include "transport/Timeouts.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace corvane {
namespace {

using std::chrono::milliseconds;

// Each row sets all three variables to one value, or unsets them. Unset gives 10, 30 and 30
// seconds; 250 and 3600000, one hour, are taken; 3600001, zero, empty, negative, a leading space,
// a unit suffix and a number past 64 bits all leave the defaults.
TEST(Timeouts, OnlyWholeMillisecondsInRangeReplaceTheDefaults) {
    const struct {
        const char* value;  // null: unset
        milliseconds request;
        milliseconds hostWait;
        milliseconds listing;
    } rows[] = {
        {nullptr, milliseconds(10000), milliseconds(30000), milliseconds(30000)},
        {"250", milliseconds(250), milliseconds(250), milliseconds(250)},
        {"3600000", milliseconds(3600000), milliseconds(3600000), milliseconds(3600000)},
        {"3600001", kDefaultRequestTimeout, kDefaultHostWait, kDefaultListingTimeout},
        {"0", kDefaultRequestTimeout, kDefaultHostWait, kDefaultListingTimeout},
        {"", kDefaultRequestTimeout, kDefaultHostWait, kDefaultListingTimeout},
        {"-5", kDefaultRequestTimeout, kDefaultHostWait, kDefaultListingTimeout},
        {" 5", kDefaultRequestTimeout, kDefaultHostWait, kDefaultListingTimeout},
        {"5s", kDefaultRequestTimeout, kDefaultHostWait, kDefaultListingTimeout},
        {"99999999999999999999999", kDefaultRequestTimeout, kDefaultHostWait,
         kDefaultListingTimeout},
    };
    for (const auto& row : rows) {
        for (const char* variable :
             {kRequestTimeoutVariable, kHostWaitVariable, kListingTimeoutVariable}) {
            // setenv with overwrite 1 replaces the previous row's value, and the getters are
            // called after each change, so they must see the current environment.
            row.value == nullptr ? ::unsetenv(variable) : ::setenv(variable, row.value, 1);
        }
        EXPECT_EQ(requestTimeout(), row.request) << (row.value ? row.value : "unset");
        EXPECT_EQ(hostWait(), row.hostWait) << (row.value ? row.value : "unset");
        EXPECT_EQ(listingTimeout(), row.listing) << (row.value ? row.value : "unset");
    }
}

}  // namespace
}  // namespace corvane
