#pragma once
// A shared pointer that one thread replaces while others take copies of it.
//
// Used instead of std::atomic<std::shared_ptr>: libstdc++ 12 guards that one with a lock bit that
// a load releases with the load's own (acquire) order, so a load and the next store are not
// ordered and ThreadSanitizer reports the pointer's read and write as a race. A mutex held for a
// pointer copy costs about the same and is ordered for certain.

#include <atomic>
#include <memory>
#include <mutex>

namespace varneth {

template <class T>
class SharedSlot {
  public:
    SharedSlot() = default;
    explicit SharedSlot(std::shared_ptr<T> value) : value_(std::move(value)) {}
    SharedSlot(const SharedSlot&) = delete;
    SharedSlot& operator=(const SharedSlot&) = delete;

    // The order arguments keep the atomic's call form; the mutex orders every call.
    std::shared_ptr<T> load(std::memory_order = std::memory_order_seq_cst) const {
        std::lock_guard lock(mutex_);
        return value_;
    }
    void store(std::shared_ptr<T> value, std::memory_order = std::memory_order_seq_cst) {
        {
            std::lock_guard lock(mutex_);
            value_.swap(value);
        }
        // The value replaced is released here, outside the lock.
    }

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<T> value_;
};

}  // namespace varneth
