// ByteBuffer: a growable byte array whose growth leaves the new bytes unwritten, for storage
// that is filled right after it grows (a socket read, a copy) and would only pay twice for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "corvane/Export.h"

namespace corvane {

namespace detail {
// Storage for byte buffers. Blocks of a megabyte or more are kept for reuse, within a small
// bound per process, because taking fresh pages for each large parcel costs more than moving
// its bytes.
CORVANE_EXPORT void* acquireBytes(size_t bytes);
CORVANE_EXPORT void releaseBytes(void* block, size_t bytes) noexcept;
}  // namespace detail

template <typename T>
class UninitializedAllocator : public std::allocator<T> {
  public:
    template <typename U>
    struct rebind {
        using other = UninitializedAllocator<U>;
    };

    UninitializedAllocator() = default;
    template <typename U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}  // NOLINT

    T* allocate(size_t count) {
        if (count > std::allocator_traits<std::allocator<T>>::max_size(*this)) {
            throw std::bad_array_new_length();
        }
        return static_cast<T*>(detail::acquireBytes(count * sizeof(T)));
    }
    void deallocate(T* at, size_t count) noexcept { detail::releaseBytes(at, count * sizeof(T)); }

    template <typename U>
    void construct(U* at) noexcept {
        ::new (static_cast<void*>(at)) U;
    }
    template <typename U, typename... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }
};

using ByteBuffer = std::vector<uint8_t, UninitializedAllocator<uint8_t>>;

}  // namespace corvane
