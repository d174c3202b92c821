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
// from 0 to kCount - 1). Not synchronised: an account and its charges belong to one thread.
template <typename Resource, size_t kCount>
class BasicAccount {
  public:
    using Maxima = std::array<size_t, kCount>;

    BasicAccount(uid_t uid, const Maxima& maxima) : uid_(uid), maxima_(maxima) {}

    uid_t uid() const { return uid_; }
    size_t used(Resource resource) const { return used_[index(resource)]; }
    size_t maximum(Resource resource) const { return maxima_[index(resource)]; }
    bool full(Resource resource) const { return used(resource) >= maximum(resource); }

  private:
    template <typename, size_t>
    friend class BasicCharge;

    static size_t index(Resource resource) { return static_cast<size_t>(resource); }

    uid_t uid_;
    Maxima maxima_;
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
    // the account's use past its maximum; lowering always succeeds.
    [[nodiscard]] bool resize(size_t amount) {
        if (amount > amount_ && account_ != nullptr &&
            account_->used(resource_) + (amount - amount_) > account_->maximum(resource_)) {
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
        size_t& used = account_->used_[Account::index(resource_)];
        used = used - amount_ + amount;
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
