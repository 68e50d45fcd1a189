#pragma once
// Counts per minute (the minute key: Unix seconds of the minute's start), in pages of 1,024
// consecutive minutes (about 17 hours). The writer keeps a `MinuteCountsBuilder` and publishes
// immutable `MinuteCounts`; the two share pages, and the writer copies a page only on its first
// change after a publication, so publishing after every batch costs one page, not the history.

#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

namespace varneth {

class MinuteCounts {
  public:
    static constexpr int64_t PAGE_MINUTES = 1024;
    struct Page {
        int64_t first = 0;  // minute index (key / 60) of counts[0]
        uint32_t used = 0;  // minutes with a count
        uint32_t counts[PAGE_MINUTES] = {};
    };

    // The count of the minute with this key; 0 when none.
    uint32_t count_at(int64_t minute_key) const;
    // Minutes with a count.
    size_t size() const;
    bool empty() const { return pages_.empty(); }

    // (minute key, count) of every minute with a count, ascending.
    class iterator {
      public:
        using value_type = std::pair<int64_t, uint32_t>;
        using difference_type = std::ptrdiff_t;
        using iterator_category = std::forward_iterator_tag;
        using pointer = void;
        using reference = value_type;
        iterator() = default;
        iterator(const MinuteCounts* c, size_t page, size_t slot);
        value_type operator*() const;
        iterator& operator++();
        iterator operator++(int) {
            iterator t = *this;
            ++*this;
            return t;
        }
        bool operator==(const iterator& o) const { return page_ == o.page_ && slot_ == o.slot_; }

      private:
        void settle();
        const MinuteCounts* c_ = nullptr;
        size_t page_ = 0, slot_ = 0;
    };
    iterator begin() const { return iterator(this, 0, 0); }
    iterator end() const { return iterator(this, pages_.size(), 0); }

    std::map<int64_t, uint32_t> to_map() const { return {begin(), end()}; }
    bool operator==(const MinuteCounts& o) const { return to_map() == o.to_map(); }
    friend bool operator==(const MinuteCounts& a, const std::map<int64_t, uint32_t>& b) {
        return a.to_map() == b;
    }

  private:
    friend class MinuteCountsBuilder;
    std::vector<std::shared_ptr<const Page>> pages_;  // ascending by `first`
};

// The minute keys alone (the minutes in which lines arrived).
class MinuteKeys {
  public:
    explicit MinuteKeys(const MinuteCounts* counts) : counts_(counts) {}
    class iterator {
      public:
        using value_type = int64_t;
        using difference_type = std::ptrdiff_t;
        using iterator_category = std::forward_iterator_tag;
        using pointer = void;
        using reference = int64_t;
        iterator() = default;
        explicit iterator(MinuteCounts::iterator it) : it_(it) {}
        int64_t operator*() const { return (*it_).first; }
        iterator& operator++() {
            ++it_;
            return *this;
        }
        iterator operator++(int) {
            iterator t = *this;
            ++it_;
            return t;
        }
        bool operator==(const iterator& o) const { return it_ == o.it_; }

      private:
        MinuteCounts::iterator it_;
    };
    iterator begin() const { return iterator(counts_->begin()); }
    iterator end() const { return iterator(counts_->end()); }
    size_t size() const { return counts_->size(); }
    bool empty() const { return counts_->empty(); }
    bool contains(int64_t key) const { return counts_->count_at(key) > 0; }
    std::set<int64_t> to_set() const { return {begin(), end()}; }
    friend bool operator==(const MinuteKeys& a, const std::set<int64_t>& b) { return a.to_set() == b; }
    friend bool operator==(const MinuteKeys& a, const MinuteKeys& b) { return a.to_set() == b.to_set(); }

  private:
    const MinuteCounts* counts_;
};

class MinuteCountsBuilder {
  public:
    void add(int64_t minute_key, uint32_t n = 1);
    void add_all(const MinuteCounts& other);
    // The counts as they stand; shares every page with the builder.
    std::shared_ptr<const MinuteCounts> publish();
    size_t bytes() const { return pages_.size() * sizeof(MinuteCounts::Page); }

  private:
    struct Slot {
        std::shared_ptr<MinuteCounts::Page> page;
        bool shared = false;  // handed out by publish: copy before the next change
    };
    std::vector<Slot> pages_;
    std::shared_ptr<const MinuteCounts> last_;
    bool changed_ = true;
};

}  // namespace varneth
