// Reference-counted objects and the strong reference sp<T> that owns them.
#pragma once

#include <atomic>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "corvane/Export.h"

namespace corvane {

// Base of every object shared through sp<T>; deleted when the last strong reference goes.
class CORVANE_EXPORT RefBase {
  public:
    // Relaxed is enough for an increment, since the caller already holds a reference to the
    // object.
    void incStrong() const { strong_.fetch_add(1, std::memory_order_relaxed); }
    void decStrong() const {
        // Acquire-release makes every owner's earlier writes visible to the thread that drops the
        // count from 1 to 0, and only that thread deletes the object.
        if (strong_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete this;
        }
    }
    // A snapshot only; other threads may change it at once.
    int32_t strongCount() const { return strong_.load(std::memory_order_relaxed); }

    RefBase(const RefBase&) = delete;
    RefBase& operator=(const RefBase&) = delete;

  protected:
    RefBase() = default;
    virtual ~RefBase() = default;

  private:
    // Starts at 0, so an object lives once the first sp takes it to 1; a RefBase never held by an
    // sp is never deleted here.
    mutable std::atomic<int32_t> strong_{0};
};

template <typename T>
class sp {
  public:
    sp() = default;
    sp(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): null converts implicitly
    explicit sp(T* object) : object_(object) { acquire(); }
    sp(const sp& other) : object_(other.object_) { acquire(); }
    // Steals the pointer without touching the count and leaves other null.
    sp(sp&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    template <typename U, typename = std::enable_if_t<std::is_convertible_v<U*, T*>>>
    sp(const sp<U>& other) : object_(other.get()) {  // NOLINT(google-explicit-constructor)
        acquire();
    }
    ~sp() { release(); }

    sp& operator=(const sp& other) {
        // Take the new reference first so that self-assignment never frees the object.
        T* previous = object_;
        object_ = other.object_;
        acquire();
        if (previous != nullptr) {
            previous->decStrong();
        }
        return *this;
    }
    sp& operator=(sp&& other) noexcept {
        // The self-move check keeps release from dropping the only reference before it is taken
        // back.
        if (this != &other) {
            release();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    sp& operator=(std::nullptr_t) {
        release();
        return *this;
    }

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }
    friend bool operator==(const sp& a, std::nullptr_t) { return a.object_ == nullptr; }
    friend bool operator==(const sp& a, const sp& b) { return a.object_ == b.object_; }

  private:
    void acquire() const {
        if (object_ != nullptr) {
            object_->incStrong();
        }
    }
    void release() {
        if (object_ != nullptr) {
            // object_ is cleared before decStrong, so this sp never points at an object that the
            // decrement just deleted.
            std::exchange(object_, nullptr)->decStrong();
        }
    }

    T* object_ = nullptr;
};

// Wraps a new object in its first strong reference, which takes its count from 0 to 1.
template <typename T, typename... Args>
sp<T> makeStrong(Args&&... args) {
    return sp<T>(new T(std::forward<Args>(args)...));
}

}  // namespace corvane
