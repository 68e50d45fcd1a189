#include "logs/log_store.h"

namespace varneth {

size_t insertion_hint(const std::vector<LogDataPtr>& lines, std::optional<int64_t> ts) {
    if (lines.empty()) return 0;
    // Less than or equal to the first record: in front (the skip of equal timestamps follows).
    if (!timestamp_less(lines.front()->timestamp(), ts)) return 0;
    // Equal to or greater than the last: append. The common case of lines arriving in order.
    if (!timestamp_less(ts, lines.back()->timestamp())) return lines.size();
    // first < ts < last: the first record not less than ts lies strictly inside.
    size_t lo = 1, hi = lines.size() - 1;
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        const auto mts = lines[mid]->timestamp();
        if (mts == ts) return mid;
        if (timestamp_less(mts, ts))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

size_t LogStore::insert(LogDataPtr record) {
    const auto ts = record->timestamp();
    {
        // Lines mostly arrive in order: one comparison with the last record, one lock.
        std::unique_lock lock(mutex_);
        if (lines_.empty() || !timestamp_less(ts, lines_.back()->timestamp())) {
            lines_.push_back(std::move(record));
            size_.store(lines_.size(), std::memory_order_release);
            return lines_.size() - 1;
        }
    }
    size_t pos = 0;
    {
        std::shared_lock lock(mutex_);
        pos = insertion_hint(lines_, ts);
    }
    std::unique_lock lock(mutex_);
    while (pos < lines_.size() && lines_[pos]->timestamp() == ts)
        ++pos;
    if (pos == lines_.size())
        lines_.push_back(std::move(record));
    else
        lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(pos), std::move(record));
    size_.store(lines_.size(), std::memory_order_release);
    return pos;
}

}  // namespace varneth
