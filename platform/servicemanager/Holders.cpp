// Writing and reading the record of who held which name.
#include "Holders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "corvane/ServiceHost.h"
#include "corvane/String8.h"
#include "corvane/UniqueFd.h"
#include "transport/FolderChain.h"
#include "wire/Messages.h"
#include "wire/Wire.h"

namespace corvane {

namespace {

constexpr uid_t kRootUid = 0;
constexpr mode_t kRecordMode = 0600;
constexpr const char* kTemporarySuffix = ".new";

// Loops until every byte is written: a partial write resumes where the last one stopped, and EINTR
// is retried; any other write error returns false with errno left from that write.
bool writeAll(int fd, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        ssize_t put = ::write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno != EINTR) {
            return false;
        }
        done += put > 0 ? static_cast<size_t>(put) : 0;
    }
    return true;
}

// Adds the line for name unless text would pass kMaxHoldersBytes; false once it would.
bool appendLine(uid_t uid, const String16& name, std::string* text) {
    // One line per name, "UID NAME\n", with the name as UTF-8 bytes; uid 1000 and name "a.b" give
    // "1000 a.b\n", 9 bytes.
    std::string line = std::to_string(uid) + " " + String8(name).bytes() + "\n";
    // The bound counts the newline too, so text never passes kMaxHoldersBytes.
    if (text->size() + line.size() > kMaxHoldersBytes) {
        return false;
    }
    *text += line;
    return true;
}

// The lines for the names held or kept for root (rootOnly) or for everyone else, while text has
// room.
void appendHolders(const Registry& registry, const HeldNames& kept, bool rootOnly,
                   std::string* text) {
    bool room = true;
    registry.forEach([&](const String16& name, const Registry::Holder& holder) {
        // A holder of the other kind leaves room true and adds nothing. For the kind wanted, room
        // becomes whether its line fit, and the callback returns false on the first refusal. With
        // rootOnly true, a uid 1000 holder gives (false) != true, which is true, so it is passed
        // over.
        room = (holder.uid == kRootUid) != rootOnly || appendLine(holder.uid, name, text);
        return room;
    });
    // Once registry's names have filled the record, no kept name of this kind is tried.
    if (!room) {
        return;
    }
    for (const auto& [name, uid] : kept) {
        // A kept name that registry holds now was already written in one of the passes with its
        // current holder's uid, so it is skipped whatever uid was kept for it.
        if ((uid == kRootUid) == rootOnly && !registry.find(name) && !appendLine(uid, name, text)) {
            return;
        }
    }
}

}  // namespace

int32_t writeHolders(int folder, const std::string& name, const Registry& registry,
                     const HeldNames& kept) {
    // Root's pass runs first, so the size bound can only cut other users' lines.
    std::string text;
    appendHolders(registry, kept, true, &text);
    appendHolders(registry, kept, false, &text);
    std::string temporary = name + kTemporarySuffix;
    ::unlinkat(folder, temporary.c_str(), 0);
    UniqueFd file(::openat(folder, temporary.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kRecordMode));
    // The bytes are flushed before renameat makes the file the record, and any failing step
    // removes the temporary.
    if (!file || !writeAll(file.get(), text) || ::fsync(file.get()) < 0 ||
        ::renameat(folder, temporary.c_str(), folder, name.c_str()) < 0) {
        // errno is saved before unlinkat, which may change it.
        int error = errno;
        ::unlinkat(folder, temporary.c_str(), 0);
        return -error;
    }
    return 0;
}

HeldNames takeHolders(int folder, const std::string& name, std::string* problem) {
    HeldNames held;
    UniqueFd file(
        ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    // No record at all is not a problem: the result is empty and *problem is left untouched.
    if (!file && errno == ENOENT) {
        return held;
    }
    // Read once: whatever it said is spent by this start.
    ::unlinkat(folder, name.c_str(), 0);
    struct stat info {};
    if (!file || ::fstat(file.get(), &info) < 0) {
        *problem = std::strerror(errno);
        return held;
    }
    // whoElseCanWrite also accepts root as owner, but the st_uid test below admits only this
    // process's uid.
    std::string who = whoElseCanWrite(info, ::geteuid());
    if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || !who.empty() ||
        info.st_size > static_cast<off_t>(kMaxHoldersBytes)) {
        *problem = "not a regular file of this uid that only it can write, of at most " +
                   std::to_string(kMaxHoldersBytes) + " bytes";
        return held;
    }
    std::string text(static_cast<size_t>(info.st_size), '\0');
    // One read must return the whole size; a short read rejects the record before any line is
    // parsed.
    if (::read(file.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        *problem = "cannot be read whole";
        return held;
    }
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            break;  // a line cut short is no line
        }
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        uid_t uid = 0;
        // from_chars takes decimal digits only, with no sign or leading blank; for "1000 a.b" it
        // stops at index 4, the space.
        auto [after, error] = std::from_chars(line.data(), line.data() + line.size(), uid);
        size_t space = static_cast<size_t>(after - line.data());
        // A line is skipped if it has no number, has one too large for uid_t, has nothing after
        // the number, or has something other than a space right after it. Later lines are still
        // read.
        if (error != std::errc() || space >= line.size() || line[space] != ' ') {
            continue;
        }
        String16 held16(line.data() + space + 1, line.size() - space - 1);
        if (isValidServiceName(held16)) {
            // std::map::emplace keeps the first line for a name, so a later duplicate is ignored.
            held.emplace(std::move(held16), uid);
        }
    }
    return held;
}

}  // namespace corvane
