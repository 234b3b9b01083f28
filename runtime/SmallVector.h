// A vector that keeps its first N elements inside the object.
//
// Used where a short-lived list is usually small: the way down a hash map's
// tree holds up to N nodes without touching the heap; past N it moves to a heap
// block (of the size reserve() asks for, or twice what it held).
//
// Not thread-safe. Invalidation: like std::vector, any growth moves the elements.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace Zel {

template <class T, std::size_t N>
class SmallVector {
public:
    SmallVector() noexcept = default;
    SmallVector(SmallVector const&) = delete;
    SmallVector& operator=(SmallVector const&) = delete;
    ~SmallVector() {
        clear();
        if (data_ != inlineData())
            ::operator delete(data_);
    }

    void reserve(std::size_t n) {
        if (n <= capacity_)
            return;
        T* fresh = static_cast<T*>(::operator new(n * sizeof(T)));
        for (std::size_t i = 0; i < size_; ++i) {
            ::new (fresh + i) T(std::move(data_[i]));
            data_[i].~T();
        }
        if (data_ != inlineData())
            ::operator delete(data_);
        data_ = fresh;
        capacity_ = n;
    }

    template <class... A>
    T& emplace_back(A&&... a) {
        if (size_ == capacity_)
            reserve(capacity_ * 2);
        return *::new (data_ + size_++) T(std::forward<A>(a)...);
    }

    void clear() noexcept {
        for (std::size_t i = 0; i < size_; ++i)
            data_[i].~T();
        size_ = 0;
    }

    std::size_t size() const noexcept { return size_; }
    bool isInline() const noexcept { return data_ == inlineData(); }
    T& operator[](std::size_t i) noexcept { return data_[i]; }
    T* begin() noexcept { return data_; }
    T* end() noexcept { return data_ + size_; }

private:
    T* inlineData() noexcept { return std::launder(reinterpret_cast<T*>(storage_)); }
    T const* inlineData() const noexcept {
        return std::launder(reinterpret_cast<T const*>(storage_));
    }

    alignas(T) unsigned char storage_[N * sizeof(T)];
    T* data_ = inlineData();
    std::size_t size_ = 0;
    std::size_t capacity_ = N;
};

}  // namespace Zel
