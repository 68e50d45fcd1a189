#pragma once
// The time-ordered list of every record of one log view. Only the view's stream worker writes
// it; the views read it under the read lock.
//
// Order: by `timestamp`, absent first, then ascending; records with equal timestamps stand in
// the order in which they arrived.

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "logs/log_data.h"

namespace varneth {

class LogStore {
  public:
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
    size_t size() const { return read().size(); }

    // Inserts right after the last record whose timestamp is less than or equal to the new one's;
    // returns that position. The position is looked up under the read lock, the insertion done
    // under the write lock.
    size_t insert(LogDataPtr record);

    // The lock itself, for code that must hold it across several steps (adding a search).
    std::shared_mutex& mutex() const { return mutex_; }
    // Only with `mutex()` held (shared or exclusive).
    const std::vector<LogDataPtr>& lines_unlocked() const { return lines_; }

    // Where the store's writer cuts its records from.
    RecordArena& arena() { return arena_; }

  private:
    RecordArena arena_;
    mutable std::shared_mutex mutex_;
    std::vector<LogDataPtr> lines_;
};

using LogStorePtr = std::shared_ptr<LogStore>;

// The insertion position for a record with `timestamp` in `lines` before the final step that
// skips records with the same timestamp.
size_t insertion_hint(const std::vector<LogDataPtr>& lines, std::optional<int64_t> timestamp);

}  // namespace varneth
