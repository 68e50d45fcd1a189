#pragma once
// The ordering key of every stored line, by line id (the arrival number): its time stamp, or
// none. Always in memory (8 bytes and one bit a line), also for lines whose text has moved to
// disk, because every insertion compares keys.
//
// One writer appends; readers read the ids below a count the writer published.

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <optional>

#include "logs/stable_vector.h"

namespace varneth {

class TsIndex {
  public:
    static constexpr unsigned PAGE_BITS = 16;
    static constexpr size_t PAGE = size_t{1} << PAGE_BITS;

    TsIndex() = default;
    ~TsIndex() {
        for (size_t p = 0; p < pages_.size(); ++p)
            std::free(pages_[p]);
    }
    TsIndex(const TsIndex&) = delete;
    TsIndex& operator=(const TsIndex&) = delete;

    // Writer only: the key of line `size()`.
    void push(std::optional<int64_t> ts) {
        const size_t slot = size_ & (PAGE - 1);
        if (slot == 0) {
            // calloc: zeroed presence bits, and the pages are touched only as lines arrive.
            auto* page = static_cast<Page*>(std::calloc(1, sizeof(Page)));
            if (!page) throw std::bad_alloc();
            pages_.emplace_back(page);
        }
        Page* page = pages_[size_ >> PAGE_BITS];
        if (ts) {
            page->ts[slot] = *ts;
            page->has[slot >> 6].fetch_or(uint64_t{1} << (slot & 63), std::memory_order_relaxed);
        }
        ++size_;
    }

    int64_t ts(uint64_t id) const { return pages_[id >> PAGE_BITS]->ts[id & (PAGE - 1)]; }
    bool has(uint64_t id) const {
        const size_t slot = id & (PAGE - 1);
        return (pages_[id >> PAGE_BITS]->has[slot >> 6].load(std::memory_order_relaxed) >> (slot & 63)) & 1;
    }
    std::optional<int64_t> get(uint64_t id) const {
        return has(id) ? std::optional<int64_t>(ts(id)) : std::nullopt;
    }

    // The key order without the id: absent first, then ascending.
    struct TimeKey {
        bool has = false;
        int64_t ts = 0;
        bool operator<(const TimeKey& o) const { return has != o.has ? o.has : (has && ts < o.ts); }
        bool operator<=(const TimeKey& o) const { return !(o < *this); }
    };
    TimeKey key(uint64_t id) const { return has(id) ? TimeKey{true, ts(id)} : TimeKey{}; }

    // Writer only.
    uint64_t size() const { return size_; }
    size_t bytes() const { return pages_.size() * sizeof(Page); }

  private:
    struct Page {
        int64_t ts[PAGE];
        std::atomic<uint64_t> has[PAGE / 64];
    };
    StableVector<Page*, 10> pages_;
    uint64_t size_ = 0;
};

}  // namespace varneth
