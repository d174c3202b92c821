// FolderChain: whether anyone besides root and one uid can change a path, from "/" down.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

#include "corvane/UniqueFd.h"

namespace corvane {

// Why users other than root and uid self could change what info describes, as a phrase that
// follows its name ("is writable by everyone (mode 1777)"); empty when nobody else can.
std::string whoElseCanWrite(const struct stat& info, uid_t self);

// What keeps a path from being trusted.
struct ChainFault {
    std::string folder;  // the folder at fault
    // Follows the folder: " belongs to uid 65534", ": No such file or directory".
    std::string reason;
    // True when another user could change the folder; false when it cannot be used at all.
    bool othersCouldChange = false;
};

// Opens the folder that holds path's last entry (a relative path starts at the working
// folder), walking from "/" one folder at a time without following a symlink. Every folder on
// the way must belong to root or trusted, and nobody else may write it; one that others may
// write is accepted only with the sticky bit, and then the entry below it must belong to root
// or trusted too (the last entry may be missing). The open folder, or an empty one with
// *fault saying why.
[[nodiscard]] UniqueFd openTrustedFolder(const std::string& path, uid_t trusted, ChainFault* fault);

// What follows the last slash of path; all of it when it has none.
std::string lastEntryOf(const std::string& path);

}  // namespace corvane
