#include "logs/order_index.h"

#include <algorithm>
#include <cstring>

namespace varneth::order {

void add_ref(Leaf* l) {
    l->refs.fetch_add(1, std::memory_order_relaxed);
}

// acq_rel makes the thread that drops the last reference see the other threads' work on the node
// finished before it deletes it.
void release(Leaf* l) {
    if (l->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete l;
}

void add_ref(Mid* m) {
    m->refs.fetch_add(1, std::memory_order_relaxed);
}

void release(Mid* m) {
    if (m->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        for (uint32_t i = 0; i < m->n; ++i)
            release(m->leaves[i]);
        delete m;
    }
}

// ---- Root ----

Root::~Root() {
    for (Mid* m : mids_)
        release(m);
}

// Each upper_bound finds the first start beyond the row, so the entry before it holds the row.
// With starts 0 and 1020, row 1020 gives index 1 and offset 0. The total at the end of prefix_ is
// left out of the search.
uint32_t Root::at(uint64_t row) const {
    const size_t mi =
        static_cast<size_t>(std::upper_bound(prefix_.begin(), prefix_.end() - 1, row) - prefix_.begin()) - 1;
    const Mid* m = mids_[mi];
    const uint64_t in_mid = row - prefix_[mi];
    const size_t li =
        static_cast<size_t>(std::upper_bound(m->prefix, m->prefix + m->n, in_mid) - m->prefix) - 1;
    return m->leaves[li]->ids[in_mid - m->prefix[li]];
}

size_t Root::leaf_count() const {
    size_t n = 0;
    for (const Mid* m : mids_)
        n += m->n;
    return n;
}

// ---- OrderIndex ----

OrderIndex::~OrderIndex() {
    for (Mid* m : mids_)
        release(m);
}

Mid* OrderIndex::writable_mid(size_t m) {
    Mid* mid = mids_[m];
    if (mid->gen == gen_) return mid;
    auto* copy = new Mid();
    copy->n = mid->n;
    copy->gen = gen_;
    // The copy takes its references before release(mid), which may drop the last one and release
    // the leaves with it. prefix is not copied, since publish fills it for each mid of this
    // generation.
    for (uint32_t i = 0; i < mid->n; ++i) {
        copy->leaves[i] = mid->leaves[i];
        add_ref(copy->leaves[i]);
    }
    release(mid);
    mids_[m] = copy;
    return copy;
}

// mid must already be writable, because its leaf pointer is replaced.
Leaf* OrderIndex::writable_leaf(Mid* mid, size_t l) {
    Leaf* leaf = mid->leaves[l];
    if (leaf->gen == gen_) return leaf;
    auto* copy = new Leaf();
    copy->n = leaf->n;
    copy->gen = gen_;
    std::memcpy(copy->ids, leaf->ids, leaf->n * sizeof(uint32_t));
    release(leaf);
    mid->leaves[l] = copy;
    return copy;
}

void OrderIndex::insert_leaf(size_t m, size_t l, Leaf* leaf) {
    Mid* mid = writable_mid(m);
    if (mid->n == MID_CAP) {
        // Split the mid: appending at its end starts a new mid, anything else halves it.
        auto* right = new Mid();
        right->gen = gen_;
        const uint32_t keep = l == MID_CAP ? MID_CAP : MID_CAP / 2;
        right->n = mid->n - keep;
        // The references move with the pointers: lowering mid->n hands them to right, so no count
        // changes.
        std::copy(mid->leaves + keep, mid->leaves + mid->n, right->leaves);
        mid->n = keep;
        mids_.insert(mids_.begin() + static_cast<std::ptrdiff_t>(m) + 1, right);
        // An append (l = 512) goes to slot 0 of the empty right mid. In a halved mid l = 256 still
        // fits at the end of the left half, and l = 300 becomes slot 44 on the right.
        if (l > keep || (l == keep && keep == MID_CAP)) {
            mid = right;
            l -= keep;
        }
    }
    std::copy_backward(mid->leaves + l, mid->leaves + mid->n, mid->leaves + mid->n + 1);
    mid->leaves[l] = leaf;
    ++mid->n;
    ++leaves_;
}

void OrderIndex::insert(uint32_t id) {
    const TsIndex::TimeKey key = ts_.key(id);
    if (mids_.empty()) {
        auto* mid = new Mid();
        mid->gen = gen_;
        auto* leaf = new Leaf();
        leaf->gen = gen_;
        leaf->ids[0] = id;
        leaf->n = 1;
        mid->leaves[0] = leaf;
        mid->n = 1;
        mids_.push_back(mid);
        leaves_ = 1;
        return;
    }
    // The line goes after every line whose time key is not greater than its own: into the last
    // mid, and there the last leaf, whose first line is not greater (or the very first leaf).
    auto not_after = [&](uint32_t other) { return ts_.key(other) <= key; };
    size_t m = mids_.size() - 1;
    if (!not_after(mids_[m]->leaves[0]->ids[0])) {
        size_t lo = 0, hi = mids_.size() - 1;  // the answer lies in [lo, hi)
        while (lo < hi) {
            const size_t k = (lo + hi + 1) / 2;
            if (not_after(mids_[k]->leaves[0]->ids[0]))
                lo = k;
            else
                hi = k - 1;
        }
        m = lo;
    }
    Mid* mid = mids_[m];
    size_t l = mid->n - 1;
    if (!not_after(mid->leaves[l]->ids[0])) {
        size_t lo = 0, hi = l;
        while (lo < hi) {
            const size_t k = (lo + hi + 1) / 2;
            if (not_after(mid->leaves[k]->ids[0]))
                lo = k;
            else
                hi = k - 1;
        }
        l = lo;
    }
    const Leaf* target = mid->leaves[l];
    // Position in the leaf: after the last id that is not after the new one.
    size_t pos = target->n;
    if (!not_after(target->ids[pos - 1])) {
        size_t lo = 0, hi = pos - 1;
        while (lo < hi) {
            const size_t k = (lo + hi) / 2;
            if (not_after(target->ids[k]))
                lo = k + 1;
            else
                hi = k;
        }
        pos = lo;
    }
    mid = writable_mid(m);
    Leaf* leaf = writable_leaf(mid, l);
    if (leaf->n < LEAF_CAP) {
        std::memmove(leaf->ids + pos + 1, leaf->ids + pos, (leaf->n - pos) * sizeof(uint32_t));
        leaf->ids[pos] = id;
        ++leaf->n;
        return;
    }
    // Full, and the line goes inside it: while the next leaf has room, half of that room takes
    // this leaf's last ids, so leaves filled in the middle stay fuller than halves (the order
    // costs fewer bytes a line) and a split waits until both are full.
    constexpr uint32_t MOVE_AT_LEAST = 32;
    if (pos < leaf->n && l + 1 < mid->n && mid->leaves[l + 1]->n + 2 * MOVE_AT_LEAST <= LEAF_CAP) {
        Leaf* right = writable_leaf(mid, l + 1);
        const uint32_t move = (static_cast<uint32_t>(LEAF_CAP) - right->n) / 2;
        std::memmove(right->ids + move, right->ids, right->n * sizeof(uint32_t));
        std::memcpy(right->ids, leaf->ids + leaf->n - move, move * sizeof(uint32_t));
        right->n += move;
        leaf->n -= move;
        Leaf* into = pos <= leaf->n ? leaf : right;
        const size_t at = pos <= leaf->n ? pos : pos - leaf->n;
        std::memmove(into->ids + at + 1, into->ids + at, (into->n - at) * sizeof(uint32_t));
        into->ids[at] = id;
        ++into->n;
        return;
    }
    // The same with the leaf before (lines sorted in as a slow stream's time moves on fill the
    // leaves one after the other).
    if (pos < leaf->n && l > 0 && mid->leaves[l - 1]->n + 2 * MOVE_AT_LEAST <= LEAF_CAP) {
        Leaf* left = writable_leaf(mid, l - 1);
        const uint32_t move = (static_cast<uint32_t>(LEAF_CAP) - left->n) / 2;
        std::memcpy(left->ids + left->n, leaf->ids, move * sizeof(uint32_t));
        left->n += move;
        std::memmove(leaf->ids, leaf->ids + move, (leaf->n - move) * sizeof(uint32_t));
        leaf->n -= move;
        Leaf* into = pos < move ? left : leaf;
        const size_t at = pos < move ? left->n - move + pos : pos - move;
        std::memmove(into->ids + at + 1, into->ids + at, (into->n - at) * sizeof(uint32_t));
        into->ids[at] = id;
        ++into->n;
        return;
    }
    auto* fresh = new Leaf();
    fresh->gen = gen_;
    if (pos == leaf->n) {
        // Appending to a full leaf: a new leaf after it, so lines arriving in order fill every
        // leaf.
        fresh->ids[0] = id;
        fresh->n = 1;
    } else {
        const uint32_t keep = LEAF_CAP / 2;
        fresh->n = leaf->n - keep;
        std::memcpy(fresh->ids, leaf->ids + keep, fresh->n * sizeof(uint32_t));
        leaf->n = keep;
        Leaf* into = pos <= keep ? leaf : fresh;
        const size_t at = pos <= keep ? pos : pos - keep;
        std::memmove(into->ids + at + 1, into->ids + at, (into->n - at) * sizeof(uint32_t));
        into->ids[at] = id;
        ++into->n;
    }
    insert_leaf(m, l + 1, fresh);
}

std::shared_ptr<const Root> OrderIndex::publish() {
    auto root = std::make_shared<Root>();
    root->mids_.reserve(mids_.size());
    root->prefix_.reserve(mids_.size() + 1);
    uint64_t rows = 0;
    for (Mid* m : mids_) {
        if (m->gen == gen_) {
            // Changed since the last publication: its row counts are due.
            uint64_t r = 0;
            for (uint32_t i = 0; i < m->n; ++i) {
                m->prefix[i] = r;
                r += m->leaves[i]->n;
            }
            m->prefix[m->n] = r;
        }
        root->prefix_.push_back(rows);
        rows += m->prefix[m->n];
        add_ref(m);
        root->mids_.push_back(m);
    }
    root->prefix_.push_back(rows);
    ++gen_;
    return root;
}

}  // namespace varneth::order
