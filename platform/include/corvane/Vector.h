// Ordered sequence value.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace corvane {

// Keeps items in the order add appends them, backed by a std::vector; nothing removes or replaces
// an item. operator[] checks no bounds, so index must be below size(); reserve only sets capacity
// ahead.
template <typename T>
class Vector {
  public:
    size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    const T& operator[](size_t index) const { return items_[index]; }
    void add(T item) { items_.push_back(std::move(item)); }
    void reserve(size_t count) { items_.reserve(count); }
    size_t capacity() const { return items_.capacity(); }

    auto begin() const { return items_.begin(); }
    auto end() const { return items_.end(); }

  private:
    std::vector<T> items_;
};

}  // namespace corvane
