// A reserve of recently released large blocks, so that steady large traffic reuses pages it has
// already faulted in instead of mapping, faulting and unmapping them once per parcel.
#include "transport/LargeBlocks.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <new>
#include <utility>

namespace corvane {

namespace {

// Large blocks are made in whole granules, so that a block serves every request of its class.
constexpr size_t kGranule = 64u << 10;

size_t blockSize(size_t bytes) {
    return (bytes + kGranule - 1) / kGranule * kGranule;
}

struct Block {
    void* at;
    size_t size;
};

class Reserve {
  public:
    // A block of exactly size, the most recently released one, or null when none is held.
    void* take(size_t size) {
        std::lock_guard lock(mutex_);
        for (size_t i = count_; i-- > 0;) {
            if (blocks_[i].size == size) {
                void* at = blocks_[i].at;
                held_ -= size;
                std::move(blocks_.begin() + i + 1, blocks_.begin() + count_, blocks_.begin() + i);
                --count_;
                return at;
            }
        }
        return nullptr;
    }

    // Keeps the block, letting the oldest ones go when the reserve would exceed its bound.
    void put(Block block) {
        std::lock_guard lock(mutex_);
        if (block.size > kMaxReservedBytes) {
            ::operator delete(block.at);
            return;
        }
        size_t oldest = 0;
        while (held_ + block.size > kMaxReservedBytes || count_ - oldest == kMaxBlocks) {
            ::operator delete(blocks_[oldest].at);
            held_ -= blocks_[oldest].size;
            ++oldest;
        }
        std::move(blocks_.begin() + oldest, blocks_.begin() + count_, blocks_.begin());
        count_ -= oldest;
        blocks_[count_++] = block;
        held_ += block.size;
    }

    size_t held() {
        std::lock_guard lock(mutex_);
        return held_;
    }

    void clear() {
        std::lock_guard lock(mutex_);
        for (size_t i = 0; i < count_; ++i) {
            ::operator delete(blocks_[i].at);
        }
        count_ = 0;
        held_ = 0;
    }

  private:
    static constexpr size_t kMaxBlocks = kMaxReservedBytes / kMinReservedBlock;

    std::mutex mutex_;
    std::array<Block, kMaxBlocks> blocks_{};  // oldest first
    size_t count_ = 0;
    size_t held_ = 0;
};

// Never destroyed: buffers released during static destruction may still come back to it.
Reserve& reserve() {
    static Reserve* const instance = new Reserve();
    return *instance;
}

// A block taken by resizeFromReserve, handed to the allocation that the resize makes next on
// this thread.
thread_local void* claimed = nullptr;

}  // namespace

uint8_t* ByteAllocator::allocate(size_t bytes) {
    if (bytes < kMinReservedBlock) {
        return static_cast<uint8_t*>(::operator new(bytes));
    }
    if (claimed != nullptr) {
        return static_cast<uint8_t*>(std::exchange(claimed, nullptr));
    }
    size_t size = blockSize(bytes);
    if (void* at = reserve().take(size)) {
        return static_cast<uint8_t*>(at);
    }
    return static_cast<uint8_t*>(::operator new(size));
}

void ByteAllocator::deallocate(uint8_t* block, size_t bytes) noexcept {
    if (bytes < kMinReservedBlock) {
        ::operator delete(block);
        return;
    }
    reserve().put(Block{block, blockSize(bytes)});
}

bool resizeFromReserve(ByteBuffer& buffer, size_t length) {
    // Only a buffer without storage grows to exactly length, and so takes the claimed block.
    if (length < kMinReservedBlock || buffer.capacity() != 0) {
        return false;
    }
    claimed = reserve().take(blockSize(length));
    if (claimed == nullptr) {
        return false;
    }
    buffer.resize(length);
    return true;
}

size_t reservedBytes() {
    return reserve().held();
}

void releaseReservedBytes() {
    reserve().clear();
}

}  // namespace corvane
