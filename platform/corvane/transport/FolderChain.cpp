// Owner and mode checks for the paths the manager and its clients trust.
#include "transport/FolderChain.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace corvane {

namespace {

constexpr uid_t kRootUid = 0;
constexpr mode_t kModeBits = 07777;
constexpr int kFolderFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string modeText(mode_t mode) {
    char text[8];
    // Masking to 07777 leaves at most four octal digits, so "%04o" fits in eight bytes; mode
    // 041777 prints "1777".
    std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & kModeBits));
    return text;
}

bool isTrustedOwner(uid_t owner, uid_t trusted) {
    return owner == kRootUid || owner == trusted;
}

std::string absolute(const std::string& path) {
    if (path.starts_with('/')) {
        return path;
    }
    // getcwd with a null buffer allocates its result, which unique_ptr frees. When it fails, the
    // relative path is returned unchanged.
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    return cwd ? std::string(cwd.get()) + "/" + path : path;
}

// The names of the folders in path below "/", up to its last slash.
std::vector<std::string_view> foldersOf(std::string_view path) {
    std::vector<std::string_view> names;
    size_t last = path.rfind('/');
    // Take "/run/x/sock": last is 6. At 0 the next slash is at 4, which gives "run"; at 4 the next
    // is at 6, which gives "x"; the walk then stops. Empty names from doubled slashes and "." are
    // skipped.
    for (size_t at = 0; at < last;) {
        size_t end = path.find('/', at + 1);
        std::string_view name = path.substr(at + 1, end - at - 1);
        if (!name.empty() && name != ".") {
            names.push_back(name);
        }
        at = end;
    }
    return names;
}

ChainFault fault(std::string folder, std::string reason, bool othersCouldChange) {
    return ChainFault{std::move(folder), std::move(reason), othersCouldChange};
}

// Why entry (of folder, named name) cannot be opened as a folder.
ChainFault unopenable(int folder, std::string_view name, const std::string& entryPath,
                      const std::string& wholeFolder, int error) {
    struct stat info {};
    std::string entry(name);
    // Called after openat failed: a symbolic link (refused by O_NOFOLLOW) and a non-folder
    // (refused by O_DIRECTORY) get their own messages. Anything else, including a failed fstatat,
    // reports errno against the whole folder.
    if (::fstatat(folder, entry.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(info.st_mode)) {
            return fault(entryPath, " is a symbolic link, which is not followed", false);
        }
        if (!S_ISDIR(info.st_mode)) {
            return fault(entryPath, " is not a folder", false);
        }
    }
    return fault(wholeFolder, std::string(": ") + std::strerror(error), false);
}

}  // namespace

std::string whoElseCanWrite(const struct stat& info, uid_t self) {
    // An owner may change the mode at will, so any other owner is as bad as a writable mode.
    if (!isTrustedOwner(info.st_uid, self)) {
        return "belongs to uid " + std::to_string(info.st_uid);
    }
    // Everyone-writable is tested before group-writable, so the wider exposure is the one
    // reported.
    if ((info.st_mode & S_IWOTH) != 0) {
        return "is writable by everyone (mode " + modeText(info.st_mode) + ")";
    }
    if ((info.st_mode & S_IWGRP) != 0) {
        return "is writable by group " + std::to_string(info.st_gid) + " (mode " +
               modeText(info.st_mode) + ")";
    }
    return {};
}

UniqueFd openTrustedFolder(const std::string& path, uid_t trusted, ChainFault* fault) {
    std::string whole = absolute(path);
    size_t lastSlash = whole.rfind('/');
    // This is the folder that holds the last entry, used in error messages; "/sock" gives "/".
    std::string wholeFolder = lastSlash == 0 ? "/" : whole.substr(0, lastSlash);
    std::string here = "/";
    // Each folder is opened relative to the descriptor of the one above it, so a name checked at
    // one step is never looked up again from "/". O_PATH is enough because only fstat, fstatat and
    // openat are used on it.
    UniqueFd folder(::open(here.c_str(), kFolderFlags));
    if (!folder) {
        *fault = corvane::fault(here, std::string(": ") + std::strerror(errno), false);
        return UniqueFd();
    }
    std::vector<std::string_view> below = foldersOf(whole);
    for (size_t step = 0;; ++step) {
        struct stat info {};
        if (::fstat(folder.get(), &info) < 0) {
            *fault = corvane::fault(here, std::string(": ") + std::strerror(errno), false);
            return UniqueFd();
        }
        std::string who = whoElseCanWrite(info, trusted);
        // Others may add entries to a sticky folder, but not move or replace ours.
        bool sticky = (info.st_mode & S_ISVTX) != 0 && isTrustedOwner(info.st_uid, trusted);
        if (!who.empty() && !sticky) {
            *fault = corvane::fault(here, " " + who, true);
            return UniqueFd();
        }
        // At the final step, next is the last entry itself. Its owner is checked only when the
        // folder holding it is writable by others, and a missing entry (fstatat failing) passes.
        std::string next(step < below.size() ? below[step] : lastEntryOf(whole));
        if (!who.empty()) {
            struct stat entry {};
            if (::fstatat(folder.get(), next.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 &&
                !isTrustedOwner(entry.st_uid, trusted)) {
                *fault = corvane::fault(here,
                                        " " + who + " and its entry " + next + " belongs to uid " +
                                            std::to_string(entry.st_uid),
                                        true);
                return UniqueFd();
            }
        }
        // After the final step's checks, the folder that holds the last entry is returned open.
        if (step == below.size()) {
            return folder;
        }
        // here is the path walked so far, kept only for fault messages.
        std::string entryPath = (here == "/" ? here : here + "/") + next;
        UniqueFd inner(::openat(folder.get(), next.c_str(), kFolderFlags));
        if (!inner) {
            *fault = unopenable(folder.get(), next, entryPath, wholeFolder, errno);
            return UniqueFd();
        }
        // Assigning closes the outer folder's descriptor; only the innermost one stays open.
        folder = std::move(inner);
        here = entryPath;
    }
}

std::string lastEntryOf(const std::string& path) {
    // Without a slash the whole path is the entry; "/run/x/sock" gives "sock".
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace corvane
