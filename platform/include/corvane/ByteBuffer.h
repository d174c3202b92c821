// ByteBuffer: a growable byte array whose growth leaves the new bytes unwritten, for storage
// that is filled right after it grows (a socket read, a copy) and would only pay twice for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "corvane/Export.h"

namespace corvane {

// Blocks of a megabyte or more are kept for reuse, within a small bound per process, because
// taking fresh pages for each large parcel costs more than moving its bytes.
class CORVANE_EXPORT ByteAllocator {
  public:
    using value_type = uint8_t;
    template <typename U>
    struct rebind {
        static_assert(std::is_same_v<U, uint8_t>, "a ByteAllocator holds bytes only");
        using other = ByteAllocator;
    };

    uint8_t* allocate(size_t count);
    void deallocate(uint8_t* at, size_t count) noexcept;

    template <typename U>
    void construct(U* at) noexcept {
        ::new (static_cast<void*>(at)) U;
    }
    template <typename U, typename... Args>
    void construct(U* at, Args&&... args) {
        ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
    }

    friend bool operator==(const ByteAllocator&, const ByteAllocator&) { return true; }
};

using ByteBuffer = std::vector<uint8_t, ByteAllocator>;

}  // namespace corvane
