// Owner and mode checks for the paths the manager trusts.
#include "Ownership.h"

#include <cstdio>

namespace corvane {

namespace {

constexpr uid_t kRootUid = 0;
constexpr mode_t kModeBits = 07777;

std::string modeText(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & kModeBits));
    return text;
}

}  // namespace

std::string whoElseCanWrite(const struct stat& info, uid_t self) {
    // An owner may change the mode at will, so any other owner is as bad as a writable mode.
    if (info.st_uid != kRootUid && info.st_uid != self) {
        return "belongs to uid " + std::to_string(info.st_uid);
    }
    if ((info.st_mode & S_IWOTH) != 0) {
        return "is writable by everyone (mode " + modeText(info.st_mode) + ")";
    }
    if ((info.st_mode & S_IWGRP) != 0) {
        return "is writable by group " + std::to_string(info.st_gid) + " (mode " +
               modeText(info.st_mode) + ")";
    }
    return {};
}

}  // namespace corvane
