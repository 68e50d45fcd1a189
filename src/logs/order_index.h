#pragma once
// The merged order of a store's lines: their ids sorted by time stamp (absent first), lines with
// equal time stamps in arrival order. Since a new line always has the largest id, that is the
// order of the key (time stamp, id), and a late line goes right after the last line whose time
// stamp is not greater than its own.
//
// A tree of three levels: leaves of up to LEAF_CAP ids, mid nodes of up to MID_CAP leaves with
// the row count before each leaf, and a root of mid nodes. An insertion touches one leaf (a
// binary search and a move of at most LEAF_CAP ids), or when that one is full a neighbour that
// takes some of its ids, whatever the number of lines; row n is found by two binary searches
// over row counts.
//
// The writer changes its own tree; `publish` hands out an immutable root. Nodes are shared
// between versions and copied on the first write after a publication, so a published version
// never changes and readers never wait for the writer.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "logs/ts_index.h"

namespace varneth::order {

inline constexpr size_t LEAF_CAP = 1020;  // a leaf is 4 KiB
inline constexpr size_t MID_CAP = 512;

struct Leaf {
    std::atomic<uint32_t> refs{1};
    uint32_t n = 0;
    uint64_t gen = 0;  // the writer's generation in which it may still change
    uint32_t ids[LEAF_CAP];
};

struct Mid {
    std::atomic<uint32_t> refs{1};
    uint32_t n = 0;
    uint64_t gen = 0;
    Leaf* leaves[MID_CAP];
    uint64_t prefix[MID_CAP + 1];  // rows before each leaf (set at publication)
};

void add_ref(Leaf* l);
void release(Leaf* l);
void add_ref(Mid* m);
void release(Mid* m);

// One published version of the order.
class Root {
  public:
    Root() = default;
    ~Root();
    Root(const Root&) = delete;
    Root& operator=(const Root&) = delete;

    uint64_t size() const { return prefix_.empty() ? 0 : prefix_.back(); }
    // The id at `row` (< size()).
    uint32_t at(uint64_t row) const;

    // The number of rows before the first row for which `before(id)` is false; `before` must
    // hold for a prefix of the order (a lower bound).
    template <class Before>
    uint64_t count_while(Before before) const;

    // Calls fn(leaf) for every leaf in order; fn may return false to stop.
    template <class Fn>
    void for_each_leaf(Fn fn) const;

    // Calls fn(id) for the rows [from, to) in order; fn may return false to stop.
    template <class Fn>
    void for_each(uint64_t from, uint64_t to, Fn fn) const;

    size_t leaf_count() const;

  private:
    friend class OrderIndex;
    std::vector<Mid*> mids_;
    std::vector<uint64_t> prefix_;  // rows before each mid; one more entry: the total
};

// The writer's tree.
class OrderIndex {
  public:
    explicit OrderIndex(const TsIndex& ts) : ts_(ts) {}
    ~OrderIndex();
    OrderIndex(const OrderIndex&) = delete;
    OrderIndex& operator=(const OrderIndex&) = delete;

    // Inserts the line `id`, which must be larger than every id inserted before.
    void insert(uint32_t id);
    // An immutable copy of the tree as it stands; later inserts copy the nodes they change.
    std::shared_ptr<const Root> publish();
    // Bytes of the nodes of the current tree.
    size_t bytes() const { return leaves_ * sizeof(Leaf) + mids_.size() * sizeof(Mid); }

  private:
    Mid* writable_mid(size_t m);
    Leaf* writable_leaf(Mid* mid, size_t l);
    // Inserts `leaf` at position `l` of mid `m`, splitting the mid when it is full.
    void insert_leaf(size_t m, size_t l, Leaf* leaf);

    const TsIndex& ts_;
    std::vector<Mid*> mids_;
    uint64_t gen_ = 1;
    size_t leaves_ = 0;
};

// ---- templates ----

template <class Before>
uint64_t Root::count_while(Before before) const {
    if (mids_.empty()) return 0;
    // The last mid whose first id is before: all rows of the mids before it are before.
    size_t lo = 0, hi = mids_.size();
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        if (before(mids_[mid]->leaves[0]->ids[0]))
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == 0) return 0;
    const Mid* m = mids_[lo - 1];
    size_t a = 0, b = m->n;
    while (a < b) {
        const size_t k = (a + b) / 2;
        if (before(m->leaves[k]->ids[0]))
            a = k + 1;
        else
            b = k;
    }
    const Leaf* leaf = m->leaves[a - 1];
    size_t x = 0, y = leaf->n;
    while (x < y) {
        const size_t k = (x + y) / 2;
        if (before(leaf->ids[k]))
            x = k + 1;
        else
            y = k;
    }
    return prefix_[lo - 1] + m->prefix[a - 1] + x;
}

template <class Fn>
void Root::for_each_leaf(Fn fn) const {
    for (const Mid* m : mids_)
        for (uint32_t l = 0; l < m->n; ++l)
            if (!fn(*m->leaves[l])) return;
}

template <class Fn>
void Root::for_each(uint64_t from, uint64_t to, Fn fn) const {
    to = std::min(to, size());
    if (from >= to) return;
    size_t mi = 0;
    {
        size_t lo = 0, hi = mids_.size();
        while (hi - lo > 1) {
            const size_t k = (lo + hi) / 2;
            (prefix_[k] <= from ? lo : hi) = k;
        }
        mi = lo;
    }
    uint64_t row = from;
    const Mid* m = mids_[mi];
    uint64_t in_mid = from - prefix_[mi];
    size_t li = 0;
    {
        size_t lo = 0, hi = m->n;
        while (hi - lo > 1) {
            const size_t k = (lo + hi) / 2;
            (m->prefix[k] <= in_mid ? lo : hi) = k;
        }
        li = lo;
    }
    size_t k = in_mid - m->prefix[li];
    while (row < to) {
        const Leaf* leaf = m->leaves[li];
        for (; k < leaf->n && row < to; ++k, ++row)
            if (!fn(leaf->ids[k])) return;
        k = 0;
        if (++li == m->n) {
            li = 0;
            if (++mi == mids_.size()) return;
            m = mids_[mi];
        }
    }
}

}  // namespace varneth::order
