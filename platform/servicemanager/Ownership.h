// Ownership: whether anyone besides root and the manager itself can change a file or folder.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace corvane {

// Why users other than root and uid self could change what info describes, as a phrase that
// follows its name ("is writable by everyone (mode 1777)"); empty when nobody else can.
std::string whoElseCanWrite(const struct stat& info, uid_t self);

}  // namespace corvane
