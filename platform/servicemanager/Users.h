// Users: what each uid may make the service manager hold, counted as it is taken and given back.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

namespace corvane {

// What a peer can make the manager hold, each counted for the peer's uid.
enum class Resource : uint8_t {
    kConnections,  // peers connected
    kDescriptors,  // their sockets and the descriptors queued on their behalf
    kNames,        // names registered
    kLookups,      // lookups waiting for a holder, or whose answer with a connection is unsent
    kInputBytes,   // requests read from their peers and not yet handled
    kOutputBytes,  // answers queued for their peers and not yet sent
    kLinks,        // holders the manager remembers a peer was given a connection to
};
inline constexpr size_t kResourceCount = 7;

using Maxima = std::array<size_t, kResourceCount>;

struct Quotas {
    Maxima user;  // every uid but root's
    Maxima root;
};

// The defaults, with a non-root uid's descriptors cut to a quarter of the process's descriptor
// limit, less what may be open for a moment beyond the counted ones, when that is lower.
Quotas defaultQuotas(size_t descriptorLimit);

class User {
  public:
    User(uid_t uid, const Maxima& maxima) : uid_(uid), maxima_(maxima) {}

    uid_t uid() const { return uid_; }
    size_t used(Resource resource) const { return used_[index(resource)]; }
    size_t maximum(Resource resource) const { return maxima_[index(resource)]; }
    bool full(Resource resource) const { return used(resource) >= maximum(resource); }

  private:
    friend class Charge;

    static size_t index(Resource resource) { return static_cast<size_t>(resource); }

    uid_t uid_;
    Maxima maxima_;
    Maxima used_{};
};

// An amount of one resource held on a user's account, given back when the charge goes.
class Charge {
  public:
    Charge() = default;
    Charge(std::shared_ptr<User> user, Resource resource)
        : user_(std::move(user)), resource_(resource) {}
    Charge(Charge&& other) noexcept;
    Charge& operator=(Charge&& other) noexcept;
    Charge(const Charge&) = delete;
    Charge& operator=(const Charge&) = delete;
    ~Charge() { force(0); }

    // Holds amount instead of what it held. False, with nothing changed, when that would raise
    // the user's use past its maximum; lowering always succeeds.
    [[nodiscard]] bool resize(size_t amount);
    // Holds amount whatever the maximum: for what the manager already holds.
    void force(size_t amount);
    size_t amount() const { return amount_; }
    const std::shared_ptr<User>& user() const { return user_; }

  private:
    std::shared_ptr<User> user_;
    Resource resource_ = Resource::kConnections;
    size_t amount_ = 0;
};

class Users {
  public:
    explicit Users(const Quotas& quotas) : quotas_(quotas) {}

    // The account of uid: the same object for as long as anything holds it.
    std::shared_ptr<User> user(uid_t uid);

  private:
    Quotas quotas_;
    std::unordered_map<uid_t, std::weak_ptr<User>> byUid_;
    size_t pruneAt_ = 1;
};

}  // namespace corvane
