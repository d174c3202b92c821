// Reading the registration policy and deciding registrations by it.
#include "Policy.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "corvane/ServiceName.h"
#include "corvane/String8.h"
#include "corvane/UniqueFd.h"
#include "transport/FolderChain.h"

namespace corvane {

namespace {

constexpr uid_t kRootUid = 0;
constexpr std::string_view kAllow = "allow";
constexpr std::string_view kBlanks = " \t";
constexpr char kComment = '#';
constexpr char kGroupMark = '@';
constexpr char kWildcard = '*';
constexpr const char* kExpected = "expected 'allow WHO NAME'";
// (uid_t)-1 and (gid_t)-1 mean "no id" to the kernel, so no peer can have them.
constexpr uint32_t kNoId = UINT32_MAX;
// The lookup buffer starts at 4096 bytes and doubles on ERANGE up to 1 MiB. If a 1 MiB buffer is
// still too small, resolve returns -ERANGE.
constexpr size_t kFirstLookupBuffer = 4096;
constexpr size_t kMaxLookupBuffer = 1u << 20;

// Splits on spaces and tabs, with runs of blanks counting as one and leading or trailing blanks
// dropped. "  allow\t* a.b " gives "allow", "*" and "a.b", all views into line.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> found;
    for (size_t at = line.find_first_not_of(kBlanks); at != std::string_view::npos;) {
        size_t end = line.find_first_of(kBlanks, at);
        found.push_back(line.substr(at, end == std::string_view::npos ? end : end - at));
        at = end == std::string_view::npos ? end : line.find_first_not_of(kBlanks, end);
    }
    return found;
}

std::string quoted(std::string_view text) {
    std::string result;
    result.reserve(text.size() + 2);
    result.append(1, '\'').append(text).append(1, '\'');
    return result;
}

// The id of a user or group by name: 0 with *id set, -ENOENT when there is none, or the
// negative errno of a lookup that failed.
template <typename Entry, typename Lookup, typename IdOf>
int32_t resolve(const std::string& name, Lookup lookup, IdOf idOf, uint32_t* id) {
    std::vector<char> buffer(kFirstLookupBuffer);
    for (;;) {
        Entry entry{};
        Entry* found = nullptr;
        // lookup is a reentrant getpwnam_r or getgrnam_r: it returns 0 or an error number and sets
        // found to the entry or to null.
        int error = lookup(name.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < kMaxLookupBuffer) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (found != nullptr) {
            *id = idOf(*found);
            return 0;
        }
        // Some lookups report "no such entry" as one of these errors rather than as 0.
        return error == 0 || error == ENOENT || error == ESRCH ? -ENOENT : -error;
    }
}

// Only ASCII digits count, so "+5" or "-1" is looked up as a name.
bool isNumber(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A uid or gid given as a number or a name; what says why not in *reason otherwise.
std::optional<uint32_t> parseId(std::string_view text, bool isGroup, std::string* reason) {
    const char* kind = isGroup ? "group" : "user";
    if (text.empty()) {
        *reason = std::string("empty ") + kind + " name";
        return std::nullopt;
    }
    uint32_t id = 0;
    if (isNumber(text)) {
        auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
        // from_chars fails past UINT32_MAX, as for "4294967296"; "4294967295" parses but equals
        // kNoId, so it is refused too.
        if (error != std::errc() || end != text.data() + text.size() || id == kNoId) {
            *reason =
                std::string(isGroup ? "gid " : "uid ") + std::string(text) + " is out of range";
            return std::nullopt;
        }
        return id;
    }
    std::string name(text);
    // Names are resolved here, once, when the policy is read; later changes to the user or group
    // databases do not affect it.
    int32_t status =
        isGroup ? resolve<group>(
                      name, ::getgrnam_r, [](const struct group& g) { return g.gr_gid; }, &id)
                : resolve<passwd>(
                      name, ::getpwnam_r, [](const passwd& p) { return p.pw_uid; }, &id);
    if (status == -ENOENT) {
        *reason = std::string("unknown ") + kind + " " + quoted(text);
    } else if (status != 0) {
        *reason = std::string("cannot look up ") + kind + " " + quoted(text) + ": " +
                  std::strerror(-status);
    }
    return status == 0 ? std::optional<uint32_t>(id) : std::nullopt;
}

}  // namespace

// parse calls this only for lines holding a non-blank character other than a leading '#', so parts
// has at least one word.
std::optional<Policy::Rule> Policy::parseRule(std::string_view line, std::string* reason) {
    std::vector<std::string_view> parts = words(line);
    if (parts[0] != kAllow) {
        *reason = "unknown rule " + quoted(parts[0]) + "; " + kExpected;
        return std::nullopt;
    }
    // "allow" alone, "allow *", or any extra word after NAME fails here.
    if (parts.size() != 3) {
        *reason = kExpected;
        return std::nullopt;
    }
    std::string_view who = parts[1];
    std::string_view pattern = parts[2];

    Rule rule{Who::kAnyone, 0, {}, false};
    if (who.size() == 1 && who[0] == kWildcard) {
        rule.who = Who::kAnyone;
    } else {
        // "@wheel" names a group and "1000" a uid. A bare "@" reaches parseId with empty text and
        // is refused as an empty group name.
        bool isGroup = who[0] == kGroupMark;
        std::optional<uint32_t> id = parseId(isGroup ? who.substr(1) : who, isGroup, reason);
        if (!id) {
            return std::nullopt;
        }
        rule.who = isGroup ? Who::kGroup : Who::kUser;
        rule.id = *id;
    }

    // pattern is a non-empty word, so back() is defined. "org.x.*" gives prefix "org.x.", and a
    // bare "*" gives an empty prefix.
    rule.prefix = pattern.back() == kWildcard;
    std::string_view fixed = rule.prefix ? pattern.substr(0, pattern.size() - 1) : pattern;
    // A '*' anywhere but the end, as in "a*b" or "**", is refused.
    if (fixed.find(kWildcard) != std::string_view::npos) {
        *reason = quoted(pattern) + ": '*' may only end a name";
        return std::nullopt;
    }
    rule.name = String16(fixed.data(), fixed.size());
    // Ill-formed UTF-8 decodes to U+FFFD, so it does not come back as the same bytes.
    if (String8(rule.name).bytes() != fixed) {
        *reason = "the name is not valid UTF-8";
        return std::nullopt;
    }
    // A prefix must itself be a valid name, or no name could ever start with it.
    if ((!rule.prefix || !fixed.empty()) && !isValidServiceName(rule.name)) {
        *reason = quoted(pattern) + " is not a valid service name";
        return std::nullopt;
    }
    return rule;
}

std::optional<Policy> Policy::parse(std::string_view text, const std::string& fileName,
                                    std::string* diagnostic) {
    // Checked before any line is skipped, so that a comment cannot hide what follows a NUL.
    if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
        size_t line = 1 + std::count(text.begin(), text.begin() + nul, '\n');
        *diagnostic = fileName + ":" + std::to_string(line) + ": the line holds a NUL byte";
        return std::nullopt;
    }
    Policy policy;
    size_t number = 0;
    // A last line without a newline is still read. A trailing newline adds no empty line, because
    // start then equals the size and the loop ends.
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        std::string_view line = text.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? text.size() : end + 1;
        // Blank and comment lines are counted too, so diagnostics give the file's own line
        // numbers.
        ++number;

        size_t first = line.find_first_not_of(kBlanks);
        // Only a '#' that is the first non-blank character makes a comment. A '#' later in a line
        // stays part of a word.
        if (first == std::string_view::npos || line[first] == kComment) {
            continue;
        }
        std::string reason;
        std::optional<Rule> rule = parseRule(line, &reason);
        // The first bad line fails the whole parse; no partial policy is returned.
        if (!rule) {
            *diagnostic = fileName + ":" + std::to_string(number) + ": " + reason;
            return std::nullopt;
        }
        policy.rules_.push_back(std::move(*rule));
    }
    return policy;
}

std::optional<Policy> Policy::load(const std::string& path, std::string* diagnostic) {
    auto failure = [&](const std::string& reason) {
        *diagnostic = path + ":0: " + reason;
        return std::nullopt;
    };
    ChainFault fault;
    // The folders leading to path are checked before the file in them is opened, so the policy is
    // refused if any of them is one that other users could change.
    UniqueFd folder = openTrustedFolder(path, ::geteuid(), &fault);
    if (!folder) {
        return failure(
            "folder " + fault.folder + fault.reason +
            (fault.othersCouldChange ? ", so other users could replace the policy" : ""));
    }
    // Non-blocking, so that a FIFO put in the file's place cannot hang the manager.
    UniqueFd file(::openat(folder.get(), lastEntryOf(path).c_str(),
                           O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    struct stat info {};
    // With O_NOFOLLOW, ELOOP means the last entry is a symbolic link.
    if (!file && errno == ELOOP) {
        return failure("a symbolic link, which is not followed");
    }
    if (!file || ::fstat(file.get(), &info) < 0) {
        return failure(std::strerror(errno));
    }
    // Directories, devices, sockets and FIFOs are refused here.
    if (!S_ISREG(info.st_mode)) {
        return failure("not a regular file");
    }
    // Their files pass for regular ones, yet say what a process or the kernel puts there.
    struct statfs system {};
    if (::fstatfs(file.get(), &system) < 0) {
        return failure(std::strerror(errno));
    }
    if (system.f_type == PROC_SUPER_MAGIC || system.f_type == SYSFS_MAGIC) {
        return failure(std::string("on ") + (system.f_type == SYSFS_MAGIC ? "sysfs" : "procfs") +
                       ", not an ordinary file system");
    }
    if (std::string who = whoElseCanWrite(info, ::geteuid()); !who.empty()) {
        return failure("other users could change it: it " + who);
    }
    std::string text;
    char chunk[65536];
    for (;;) {
        ssize_t got = ::read(file.get(), chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return failure(std::strerror(errno));
        }
        if (got == 0) {
            break;
        }
        // The bound is checked before appending, so a file of exactly kMaxFileBytes is accepted,
        // one byte more is refused, and no more than the bound is ever held.
        if (text.size() + static_cast<size_t>(got) > kMaxFileBytes) {
            return failure("longer than " + std::to_string(kMaxFileBytes) + " bytes");
        }
        text.append(chunk, static_cast<size_t>(got));
    }
    return parse(text, path, diagnostic);
}

bool Policy::allows(uid_t uid, gid_t gid, const String16& name) const {
    // Root is allowed without any rule, even under an empty policy.
    if (uid == kRootUid) {
        return true;
    }
    // One rule matching both the peer and the name is enough, so the order of rules does not
    // matter; an empty policy lets no one but root register.
    return std::any_of(rules_.begin(), rules_.end(), [&](const Rule& rule) {
        // A group rule is compared only with the gid passed in, not with any other group the uid
        // may belong to.
        bool whoMatches = rule.who == Who::kAnyone || (rule.who == Who::kUser && rule.id == uid) ||
                          (rule.who == Who::kGroup && rule.id == gid);
        bool nameMatches =
            rule.prefix ? name.units().starts_with(rule.name.units()) : name == rule.name;
        return whoMatches && nameMatches;
    });
}

}  // namespace corvane
