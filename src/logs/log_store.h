#pragma once
// The time-ordered list of every record of one log view. Only the view's worker writes it;
// readers hold a ReadGuard, which keeps the read lock for as long as it lives.
//
// Order: by `timestamp`, absent first, then ascending; records with equal timestamps stand in
// the order in which they arrived.

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "logs/log_data.h"

namespace varneth {

class LogStore {
  public:
    LogStore() { live_.fetch_add(1, std::memory_order_relaxed); }
    ~LogStore() { live_.fetch_sub(1, std::memory_order_relaxed); }
    LogStore(const LogStore&) = delete;
    LogStore& operator=(const LogStore&) = delete;
    // Stores alive in the process (tests check that a closed view lets go of its lines).
    static size_t live_stores() { return live_.load(std::memory_order_relaxed); }

    // Shared read access for as long as the guard lives.
    class ReadGuard {
      public:
        explicit ReadGuard(const LogStore& store) : lock_(store.mutex_), lines_(store.lines_) {}
        const std::vector<LogDataPtr>& lines() const { return lines_; }
        size_t size() const { return lines_.size(); }
        const LogDataPtr& operator[](size_t i) const { return lines_[i]; }

      private:
        std::shared_lock<std::shared_mutex> lock_;
        const std::vector<LogDataPtr>& lines_;
    };

    ReadGuard read() const { return ReadGuard(*this); }
    // The records as they stand now: a copy of the pointers, taken in one go under the read lock,
    // so that lines sorted in later shift nothing in it (what a save writes).
    std::vector<LogDataPtr> snapshot() const {
        const auto guard = read();
        return std::vector<LogDataPtr>(guard.lines().begin(), guard.lines().end());
    }
    // Without the lock: the count as last published by the writer.
    size_t size() const { return size_.load(std::memory_order_acquire); }

    // Inserts right after the last record whose timestamp is less than or equal to the new one's;
    // returns that position. The position is looked up under the read lock, the insertion done
    // under the write lock.
    size_t insert(LogDataPtr record);

    // Where the store's writer cuts its records from.
    RecordArena& arena() { return arena_; }

  private:
    RecordArena arena_;
    mutable std::shared_mutex mutex_;
    std::vector<LogDataPtr> lines_;
    std::atomic<size_t> size_{0};
    static inline std::atomic<size_t> live_{0};
};

using LogStorePtr = std::shared_ptr<LogStore>;

// The insertion position for a record with `timestamp` in `lines` before the final step that
// skips records with the same timestamp.
size_t insertion_hint(const std::vector<LogDataPtr>& lines, std::optional<int64_t> timestamp);

}  // namespace varneth
