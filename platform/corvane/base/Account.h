// Account and Charge: what each uid may make a process hold, counted as it is taken and given
// back, so that no path can forget to return what it took.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <memory>
#include <utility>

namespace corvane {

// One account per uid, with a counted slot and a maximum for each Resource (an enum numbered
// from 0 to kCount - 1). An account may draw on a pool shared with others, which bounds what
// they hold together: everything charged to the account is charged to the pool too. Not
// synchronised: an account, its pool and their charges belong to one thread.
template <typename Resource, size_t kCount>
class BasicAccount {
  public:
    using Maxima = std::array<size_t, kCount>;

    BasicAccount(uid_t uid, const Maxima& maxima, std::shared_ptr<BasicAccount> pool = nullptr)
        : uid_(uid), maxima_(maxima), pool_(std::move(pool)) {}

    uid_t uid() const { return uid_; }
    size_t used(Resource resource) const { return used_[index(resource)]; }
    size_t maximum(Resource resource) const { return maxima_[index(resource)]; }
    bool full(Resource resource) const {
        return used(resource) >= maximum(resource) || (pool_ != nullptr && pool_->full(resource));
    }
    const std::shared_ptr<BasicAccount>& pool() const { return pool_; }

  private:
    template <typename, size_t>
    friend class BasicCharge;

    static size_t index(Resource resource) { return static_cast<size_t>(resource); }
    bool fits(Resource resource, size_t more) const {
        return used(resource) + more <= maximum(resource) &&
               (pool_ == nullptr || pool_->fits(resource, more));
    }
    void add(Resource resource, size_t taken, size_t given) {
        size_t& slot = used_[index(resource)];
        slot = slot - given + taken;
        if (pool_ != nullptr) {
            pool_->add(resource, taken, given);
        }
    }

    uid_t uid_;
    Maxima maxima_;
    std::shared_ptr<BasicAccount> pool_;
    Maxima used_{};
};

// An amount of one resource held on an account, given back when the charge goes.
template <typename Resource, size_t kCount>
class BasicCharge {
  public:
    using Account = BasicAccount<Resource, kCount>;

    BasicCharge() = default;
    BasicCharge(std::shared_ptr<Account> account, Resource resource)
        : account_(std::move(account)), resource_(resource) {}
    BasicCharge(BasicCharge&& other) noexcept
        : account_(std::move(other.account_)),
          resource_(other.resource_),
          amount_(std::exchange(other.amount_, 0)) {}
    BasicCharge& operator=(BasicCharge&& other) noexcept {
        if (this != &other) {
            force(0);
            account_ = std::move(other.account_);
            resource_ = other.resource_;
            amount_ = std::exchange(other.amount_, 0);
        }
        return *this;
    }
    BasicCharge(const BasicCharge&) = delete;
    BasicCharge& operator=(const BasicCharge&) = delete;
    ~BasicCharge() { force(0); }

    // Holds amount instead of what it held. False, with nothing changed, when that would raise
    // the account's use, or its pool's, past the maximum; lowering always succeeds.
    [[nodiscard]] bool resize(size_t amount) {
        if (amount > amount_ && account_ != nullptr &&
            !account_->fits(resource_, amount - amount_)) {
            return false;
        }
        force(amount);
        return true;
    }
    // Holds amount whatever the maximum: for what the process already holds.
    void force(size_t amount) {
        if (account_ == nullptr) {
            return;
        }
        account_->add(resource_, amount, amount_);
        amount_ = amount;
    }
    size_t amount() const { return amount_; }
    const std::shared_ptr<Account>& user() const { return account_; }

  private:
    std::shared_ptr<Account> account_;
    Resource resource_{};
    size_t amount_ = 0;
};

}  // namespace corvane
