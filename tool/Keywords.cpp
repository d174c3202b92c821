/*
 * Tells whether a word is exactly one of call's four keywords, by comparing it with each in turn.
 */
#include "Keywords.h"

#include <cstring>
#include <initializer_list>

namespace ostrel {

bool isCallKeyword(const char* word) {
    for (const char* keyword : {kIntegerKeyword, kStringKeyword, kNullKeyword, kIntentKeyword}) {
        if (std::strcmp(word, keyword) == 0) {
            return true;
        }
    }
    return false;
}

}  // namespace ostrel
