#pragma once

#include <algorithm>
#include <array>
#include <cassert>
#include <initializer_list>
#include <cstddef>

namespace kelvory {

// A vector with its storage inline, for the per-frame paths that must not allocate.
// Pushing onto a full vector is refused (push_back returns false), never undefined.
template <class T, std::size_t N>
class FixedVector {
public:
    using value_type = T;
    using iterator = T*;
    using const_iterator = const T*;

    constexpr FixedVector() = default;
    constexpr FixedVector(std::initializer_list<T> values) {
        for (const T& value : values) push_back(value);
    }

    static constexpr std::size_t capacity() { return N; }
    constexpr std::size_t size() const { return count_; }
    constexpr bool empty() const { return count_ == 0; }
    constexpr bool full() const { return count_ == N; }

    constexpr bool push_back(const T& value) {
        if (count_ == N) return false;
        items_[count_++] = value;
        return true;
    }
    constexpr void clear() { count_ = 0; }
    // Keeps the first `n` elements.
    constexpr void truncate(std::size_t n) { count_ = std::min(n, count_); }

    // Removes the element at `index`, keeping the order of the rest.
    constexpr void erase(std::size_t index) {
        assert(index < count_);
        std::move(items_.begin() + index + 1, items_.begin() + count_, items_.begin() + index);
        --count_;
    }
    // Removes the first `n` elements, keeping the order of the rest.
    constexpr void eraseFront(std::size_t n) {
        n = std::min(n, count_);
        std::move(items_.begin() + n, items_.begin() + count_, items_.begin());
        count_ -= n;
    }

    constexpr T& operator[](std::size_t i) { assert(i < count_); return items_[i]; }
    constexpr const T& operator[](std::size_t i) const { assert(i < count_); return items_[i]; }
    constexpr T& front() { return (*this)[0]; }
    constexpr const T& front() const { return (*this)[0]; }
    constexpr T& back() { return (*this)[count_ - 1]; }
    constexpr const T& back() const { return (*this)[count_ - 1]; }

    constexpr T* begin() { return items_.data(); }
    constexpr T* end() { return items_.data() + count_; }
    constexpr const T* begin() const { return items_.data(); }
    constexpr const T* end() const { return items_.data() + count_; }
    constexpr const T* data() const { return items_.data(); }

    friend constexpr bool operator==(const FixedVector& a, const FixedVector& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

private:
    std::array<T, N> items_{};
    std::size_t count_ = 0;
};

}  // namespace kelvory
