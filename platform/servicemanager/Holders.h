// Holders: which uid held which name, kept beside the socket from one manager to the next.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

#include "Registry.h"
#include "corvane/String16.h"

namespace corvane {

using HeldNames = std::map<String16, uid_t>;

// The largest record written or read; root's names go in first, so that others' cannot push
// them out.
inline constexpr size_t kMaxHoldersBytes = 1u << 20;

// Writes the names in registry with their holders' uids, and those in kept that registry does not
// hold with the uid kept for each, a line "UID NAME" each, as the file name in folder, by way of
// a temporary file renamed over it so that a reader never sees part of one. 0 or a negative
// errno.
[[nodiscard]] int32_t writeHolders(int folder, const std::string& name, const Registry& registry,
                                   const HeldNames& kept);

// The record name in folder, which is then removed; empty when there is none. One that is not a
// regular file of this process's uid which nobody else can write, or is longer than
// kMaxHoldersBytes, is removed unread, with *problem saying why.
HeldNames takeHolders(int folder, const std::string& name, std::string* problem);

}  // namespace corvane
