// Policy: which uids may register which service names, as read from a policy file.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvane/String16.h"

namespace corvane {

// A policy file holds one rule a line, `allow WHO NAME`, where WHO is `*`, a user name, a
// numeric uid, or `@GROUP` (a group name or numeric gid, matched against the peer's gid), and
// NAME is an exact service name, a prefix followed by `*`, or `*`. Blank lines and lines whose
// first non-blank character is `#` are ignored; a NUL byte anywhere makes the file malformed.
// User and group names are resolved when the policy is read.
class Policy {
  public:
    // The largest policy file read; anything longer is refused rather than cut short.
    static constexpr size_t kMaxFileBytes = 1u << 20;

    // The policy in the file at path, or nullopt with *diagnostic set to "FILE:LINE: REASON".
    // Problems with the file as a whole are reported at line 0: it cannot be read, is too long,
    // is a symlink or not a regular file, lies on procfs or sysfs, or users other than root and
    // this process's uid could change it or a folder above it. A NUL byte anywhere is
    // reported at its line.
    [[nodiscard]] static std::optional<Policy> load(const std::string& path,
                                                    std::string* diagnostic);
    // The policy in text; diagnostics name fileName.
    [[nodiscard]] static std::optional<Policy> parse(std::string_view text,
                                                     const std::string& fileName,
                                                     std::string* diagnostic);

    // Root may register any name; any other peer only a name some rule allows to its uid or to
    // its gid.
    bool allows(uid_t uid, gid_t gid, const String16& name) const;

  private:
    enum class Who { kAnyone, kUser, kGroup };

    struct Rule {
        Who who;
        uint32_t id;  // the uid or gid; unused for kAnyone
        String16 name;
        bool prefix;  // name is a prefix (empty for `*`) rather than the whole name
    };

    static std::optional<Rule> parseRule(std::string_view line, std::string* reason);

    std::vector<Rule> rules_;
};

}  // namespace corvane
