#pragma once
// An append-only array whose elements never move: one writer appends, any number of readers
// read the elements below a count that the writer handed them (through a release store that
// the readers acquire, such as a published snapshot). Elements live in segments of
// 2^SEG_BITS; the table of segment pointers is reserved whole up front (its untouched pages
// cost nothing), so nothing is ever copied or reallocated while readers look.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

namespace varneth {

template <class T, size_t SEG_BITS = 12, size_t MAX_SEGMENTS = size_t{1} << 16>
class StableVector {
  public:
    static constexpr size_t SEG = size_t{1} << SEG_BITS;

    StableVector() {
        // calloc: the table's pages are touched only as segments are added.
        table_ = static_cast<std::atomic<T*>*>(std::calloc(MAX_SEGMENTS, sizeof(std::atomic<T*>)));
        if (!table_) throw std::bad_alloc();
    }
    ~StableVector() {
        for (size_t s = 0; s * SEG < size_; ++s) {
            T* seg = table_[s].load(std::memory_order_relaxed);
            const size_t n = std::min(SEG, size_ - s * SEG);
            for (size_t i = 0; i < n; ++i)
                seg[i].~T();
            ::operator delete(static_cast<void*>(seg));
        }
        std::free(table_);
    }
    StableVector(const StableVector&) = delete;
    StableVector& operator=(const StableVector&) = delete;

    // Writer only. Returns the new element's index.
    template <class... A>
    size_t emplace_back(A&&... args) {
        const size_t s = size_ >> SEG_BITS;
        if ((size_ & (SEG - 1)) == 0) {
            if (s >= MAX_SEGMENTS) throw std::length_error("StableVector full");
            T* seg = static_cast<T*>(::operator new(SEG * sizeof(T)));
            table_[s].store(seg, std::memory_order_release);
        }
        T* seg = table_[s].load(std::memory_order_relaxed);
        new (&seg[size_ & (SEG - 1)]) T(std::forward<A>(args)...);
        return size_++;
    }

    T& operator[](size_t i) { return table_[i >> SEG_BITS].load(std::memory_order_acquire)[i & (SEG - 1)]; }
    const T& operator[](size_t i) const {
        return table_[i >> SEG_BITS].load(std::memory_order_acquire)[i & (SEG - 1)];
    }
    // Writer only: the number of elements appended.
    size_t size() const { return size_; }
    // Bytes held (for the memory account).
    size_t bytes() const { return ((size_ + SEG - 1) >> SEG_BITS) * SEG * sizeof(T); }

  private:
    std::atomic<T*>* table_ = nullptr;
    size_t size_ = 0;
};

}  // namespace varneth
