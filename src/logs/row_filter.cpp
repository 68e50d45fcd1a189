/*
 * Narrows the store's merged order to the rows a filter lets through, adds context rows around
 * them, folds continuation lines away, and translates between filtered rows, store rows and line
 * ids. Its state is a set of bitmaps per leaf of the published order: an update keeps the bitmaps
 * of leaves it already knows, reads the lines of new leaves only, then rebuilds two running
 * totals, the store rows and the shown rows before each leaf. Queries find the leaf by binary
 * search in one total and the position inside it by counting bits. An update must come before any
 * lookup by filtered row.
 */
#include "logs/row_filter.h"

#include <algorithm>
#include <bit>
#include <unordered_map>

namespace varneth {

namespace {

// 1,020 ids need 16 words; the top 4 bits of the last word stay zero, so whole-word popcounts need
// no mask.
constexpr size_t WORDS = (order::LEAF_CAP + 63) / 64;
// How far after a line its folded continuation lines are looked for.
constexpr uint64_t FOLD_LOOK_ROWS = 4096;

bool bit(const uint64_t* words, uint32_t i) {
    return (words[i / 64] >> (i % 64)) & 1;
}
void set_bit(uint64_t* words, uint32_t i) {
    words[i / 64] |= uint64_t{1} << (i % 64);
}
// Set bits below position i.
uint32_t rank(const uint64_t* words, uint32_t i) {
    uint32_t r = 0;
    for (uint32_t w = 0; w < i / 64; ++w)
        r += static_cast<uint32_t>(std::popcount(words[w]));
    // Counts the bits of the word that holds i, below i only: for i = 70 that is word 0 in full
    // and the lowest 6 bits of word 1.
    if (i % 64) r += static_cast<uint32_t>(std::popcount(words[i / 64] & ((uint64_t{1} << (i % 64)) - 1)));
    return r;
}
// The position of the k-th set bit (from 0); there must be that many.
uint32_t select(const uint64_t* words, uint32_t k) {
    // The loop has no bound of its own: with k at or above the number of set bits it would run
    // past the array.
    for (uint32_t w = 0;; ++w) {
        const auto c = static_cast<uint32_t>(std::popcount(words[w]));
        if (k < c) {
            uint64_t x = words[w];
            // Each pass drops the lowest set bit, so the wanted one ends up lowest: 10110 with k =
            // 1 becomes 10100, position 2.
            for (uint32_t j = 0; j < k; ++j)
                x &= x - 1;
            return w * 64 + static_cast<uint32_t>(std::countr_zero(x));
        }
        k -= c;
    }
}

// Reads the headers of lines by id.
class HeaderCursor {
  public:
    explicit HeaderCursor(const StoreView& store) : chunks_(store) {}
    // A line whose chunk can't be pinned reads as a default header instead of failing.
    const LineHeader& at(uint64_t id) {
        const ChunkCursor::Slot& s = chunks_.at(id);
        static const LineHeader none{};
        return s.pin ? s.pin.headers[id - s.lines.first_id] : none;
    }

  private:
    ChunkCursor chunks_;
};

}  // namespace

// ---- LinePredicate ----

LinePredicate::LinePredicate(const StoreView& store, const SearchView& searches, const RowFilterSpec& spec)
    : store_(store), spec_(spec) {
    // Shown searches come first, then excluded ones, and an unknown id keeps its place as null,
    // because `pass` tells the two groups apart by index alone.
    for (const auto* list : {&spec.show, &spec.exclude})
        for (const Uuid& id : *list) {
            const SearchItem* item = searches.find(id);
            entries_.push_back(item ? item->entry.get() : nullptr);
        }
}

// The tests are joined by "and", cheap ones before the searches. `level` is the packed level byte
// and is not read for a program line.
bool LinePredicate::pass(uint64_t id, bool from_program, uint8_t level, uint16_t stream) const {
    if (spec_.time) {
        const TsIndex::TimeKey k = store_.ts().key(id);
        // The range is half open, and a line without a time stamp fails any time filter.
        if (!k.has || k.ts < spec_.time->from || k.ts >= spec_.time->to) return false;
    }
    if (spec_.source) {
        const StreamIdentity& s = *store_.shared().streams[stream];
        const SourceCriterion& c = *spec_.source;
        if (s.pod() != c.pod || (!c.container.empty() && s.container() != c.container) ||
            (!c.context.empty() && s.context() != c.context))
            return false;
    }
    // Program lines are decided here: level bounds and searches do not apply to them, so an
    // excluded search cannot hide one.
    if (from_program) return !spec_.log_lines_only;
    const LogLevel l = LineLevel::unpack(level).level;
    if (spec_.min_level != LogLevel::None && l < spec_.min_level) return false;
    if (spec_.max_level != LogLevel::None && l > spec_.max_level) return false;
    const size_t shows = spec_.show.size();
    // A null entry matches nothing, so if none of the shown searches can be found, no log line
    // passes.
    if (shows) {
        bool any = false;
        for (size_t i = 0; i < shows && !any; ++i)
            any = entries_[i] && entries_[i]->contains(id);
        if (!any) return false;
    }
    for (size_t i = shows; i < entries_.size(); ++i)
        if (entries_[i] && entries_[i]->contains(id)) return false;
    return true;
}

// ---- RowFilter ----

struct RowFilter::Leaf {
    // Borrowed: the order root kept in `root_` owns the leaf. The address is also the key by which
    // the next update finds this entry again.
    const order::Leaf* leaf = nullptr;
    uint32_t n = 0;
    uint32_t pass_count = 0;
    uint32_t first_pass = 0, last_pass = 0;  // positions, when pass_count > 0
    // What `shown` was computed for: the distance from the leaf's first row back to the last
    // passing row before it, and from its last row on to the next one after it (cut at
    // context + 1: too far).
    uint32_t before = UINT32_MAX, after = UINT32_MAX;
    uint32_t shown_count = 0;
    uint64_t pass[WORDS] = {};
    uint64_t cont[WORDS] = {};  // continuation lines
    uint64_t shown[WORDS] = {};
};

RowFilter::RowFilter() = default;
RowFilter::~RowFilter() = default;

// Work is saved at three levels: nothing is done for the same filter and root, a known leaf keeps
// its `pass` bits, and its `shown` bits are redone only if the distances to passing rows outside
// it changed.
void RowFilter::update(const ModelSnapshot& snap, const RowFilterSpec& spec_in) {
    RowFilterSpec spec = spec_in;
    spec.context = std::min(spec.context, MAX_CONTEXT_ROWS);
    const StoreView& store = snap.store;
    const LinePredicate pred(store, *snap.searches, spec);
    // The entries are compared as well as the spec, since the same search id may now lead to
    // another entry or to none.
    const bool same_filter = valid_ && spec == spec_ && pred.entries() == entries_;
    if (same_filter && root_ == store.order_ptr()) {
        recomputed_ = 0;
        return;
    }
    // The leaves of the last version, by their address: the last version's root holds them
    // until this one is built, so no address here can belong to another leaf.
    std::unordered_map<const order::Leaf*, std::unique_ptr<Leaf>> old;
    if (same_filter) {
        old.reserve(leaves_.size());
        // From here until the new vector is moved in, `leaves_` holds null pointers, so no query
        // may run in between.
        for (auto& l : leaves_)
            old.emplace(l->leaf, std::move(l));
    }
    std::vector<std::unique_ptr<Leaf>> leaves;
    leaves.reserve(store.order().leaf_count());
    HeaderCursor headers(store);
    size_t recomputed = 0;
    store.order().for_each_leaf([&](const order::Leaf& ol) {
        if (auto it = old.find(&ol); it != old.end()) {
            leaves.push_back(std::move(it->second));
            return true;
        }
        auto l = std::make_unique<Leaf>();
        l->leaf = &ol;
        l->n = ol.n;
        for (uint32_t k = 0; k < ol.n; ++k) {
            const uint64_t id = ol.ids[k];
            const LineHeader& h = headers.at(id);
            const bool own = h.flags & LineHeader::FROM_PROGRAM;
            if (!own && LineLevel::unpack(h.program_row).continuation) set_bit(l->cont, k);
            if (pred.pass(id, own, h.program_row, h.stream)) {
                if (l->pass_count++ == 0) l->first_pass = k;
                l->last_pass = k;
                set_bit(l->pass, k);
            }
        }
        ++recomputed;
        leaves.push_back(std::move(l));
        return true;
    });

    // What each leaf shows: its passing rows, those within `context` rows of one (in its own
    // leaf or across its edges), less the folded lines.
    const uint32_t ctx = spec.context;
    // Stands for "too far to matter". A new leaf starts with UINT32_MAX in both distances, which
    // differs from this, so its `shown` is computed at least once.
    const uint32_t far = ctx + 1;
    std::vector<uint32_t> before(leaves.size(), far), after(leaves.size(), far);
    if (ctx > 0) {
        uint64_t dist = far;  // rows from the last passing row to the next leaf's first row
        for (size_t i = 0; i < leaves.size(); ++i) {
            before[i] = static_cast<uint32_t>(std::min<uint64_t>(dist, far));
            const Leaf& l = *leaves[i];
            // With 10 rows and the last passing one at position 7, the next leaf's first row is 3
            // rows on. A leaf without a passing row adds its whole length.
            dist = l.pass_count ? l.n - l.last_pass : dist + l.n;
        }
        dist = far;
        for (size_t i = leaves.size(); i-- > 0;) {
            after[i] = static_cast<uint32_t>(std::min<uint64_t>(dist, far));
            const Leaf& l = *leaves[i];
            // The mirror image: a first passing row at position 2 is 3 rows after the last row of
            // the leaf before.
            dist = l.pass_count ? l.first_pass + 1 : dist + l.n;
        }
    }
    std::vector<uint64_t> store_prefix(leaves.size() + 1, 0), shown_prefix(leaves.size() + 1, 0);
    for (size_t i = 0; i < leaves.size(); ++i) {
        Leaf& l = *leaves[i];
        // Cutting the distances pays off here: with a context of 3, distances of 900 and 1,900 are
        // both stored as 4, so a leaf far from a change keeps its bits.
        if (l.before != before[i] || l.after != after[i]) {
            l.before = before[i];
            l.after = after[i];
            std::fill(std::begin(l.shown), std::end(l.shown), 0);
            if (ctx == 0) {
                std::copy(std::begin(l.pass), std::end(l.pass), std::begin(l.shown));
            } else {
                // Distance of each row to the nearest passing row, backwards then forwards.
                uint64_t last = l.before;  // rows back to the last passing row
                std::vector<uint32_t> back(l.n);
                for (uint32_t k = 0; k < l.n; ++k) {
                    // `before` is already the distance of row 0, so it is taken without adding
                    // one. With a context of 2 and `before` = 1, the rows get 1, 2, 3 and the
                    // first two are shown.
                    last = bit(l.pass, k) ? 0 : (k == 0 ? l.before : last + 1);
                    back[k] = static_cast<uint32_t>(std::min<uint64_t>(last, far));
                }
                uint64_t next = l.after;
                for (uint32_t k = l.n; k-- > 0;) {
                    next = bit(l.pass, k) ? 0 : (k + 1 == l.n ? l.after : next + 1);
                    if (back[k] <= ctx || next <= ctx) set_bit(l.shown, k);
                }
            }
            // Folding comes after the context step, so a passing continuation line is hidden too
            // but still brings in the rows around it.
            if (spec.fold)
                for (size_t w = 0; w < WORDS; ++w)
                    l.shown[w] &= ~l.cont[w];
            l.shown_count = 0;
            for (uint64_t w : l.shown)
                l.shown_count += static_cast<uint32_t>(std::popcount(w));
        }
        store_prefix[i + 1] = store_prefix[i] + l.n;
        shown_prefix[i + 1] = shown_prefix[i] + l.shown_count;
    }

    leaves_ = std::move(leaves);
    store_prefix_ = std::move(store_prefix);
    shown_prefix_ = std::move(shown_prefix);
    size_ = shown_prefix_.back();
    root_ = store.order_ptr();
    store_ = store;
    spec_ = spec;
    entries_ = pred.entries();
    recomputed_ = recomputed;
    valid_ = true;
}

uint64_t RowFilter::store_row_at(uint64_t row) const {
    // upper_bound steps over leaves that show nothing: with totals 0, 3, 3, 8, row 3 falls in the
    // third leaf, not the empty second. `row` must be below `size_`.
    const auto it = std::upper_bound(shown_prefix_.begin(), shown_prefix_.end(), row);
    const size_t li = static_cast<size_t>(it - shown_prefix_.begin()) - 1;
    const uint32_t pos = select(leaves_[li]->shown, static_cast<uint32_t>(row - shown_prefix_[li]));
    return store_prefix_[li] + pos;
}

uint64_t RowFilter::id_at(uint64_t row) const {
    const auto it = std::upper_bound(shown_prefix_.begin(), shown_prefix_.end(), row);
    const size_t li = static_cast<size_t>(it - shown_prefix_.begin()) - 1;
    const Leaf& l = *leaves_[li];
    return l.leaf->ids[select(l.shown, static_cast<uint32_t>(row - shown_prefix_[li]))];
}

std::pair<size_t, uint32_t> RowFilter::locate(uint64_t store_row) const {
    const auto it = std::upper_bound(store_prefix_.begin(), store_prefix_.end(), store_row);
    const size_t li = static_cast<size_t>(it - store_prefix_.begin()) - 1;
    return {li, static_cast<uint32_t>(store_row - store_prefix_[li])};
}

std::optional<uint64_t> RowFilter::row_of_store_row(uint64_t store_row) const {
    // `valid_` is tested first because the totals are empty before the first update.
    if (!valid_ || store_row >= store_prefix_.back()) return std::nullopt;
    const auto [li, pos] = locate(store_row);
    const Leaf& l = *leaves_[li];
    if (!bit(l.shown, pos)) return std::nullopt;
    return shown_prefix_[li] + rank(l.shown, pos);
}

uint64_t RowFilter::row_at_or_after(uint64_t store_row) const {
    if (!valid_ || store_row >= store_prefix_.back()) return size_;
    const auto [li, pos] = locate(store_row);
    // Only shown rows strictly before the position are counted, so a hidden row yields the index
    // of the next shown one, or `size_` if none follows.
    return shown_prefix_[li] + rank(leaves_[li]->shown, pos);
}

std::optional<uint64_t> RowFilter::row_of(uint64_t id) const {
    if (!valid_) return std::nullopt;
    // Asks the store view saved by the last update, so the row belongs to the same order as the
    // totals.
    const auto store_row = store_.row_of(id);
    if (!store_row) return std::nullopt;
    return row_of_store_row(*store_row);
}

std::optional<uint64_t> RowFilter::nearest_shown(uint64_t store_row, bool forward,
                                                 const RowFilter* also) const {
    // Leaves of the two filters are paired by index, which holds only if both were built from the
    // same root.
    if (!valid_ ||
        (also && (!also->valid_ || also->root_ != root_ || also->leaves_.size() != leaves_.size())))
        return std::nullopt;
    const uint64_t total = store_prefix_.back();
    if (total == 0 || (forward && store_row >= total)) return std::nullopt;
    // Only a backward search gets here with a row past the end; it starts from the last row.
    store_row = std::min(store_row, total - 1);
    const auto [li, pos] = locate(store_row);
    auto nothing = [&](size_t l) {
        return leaves_[l]->shown_count == 0 || (also && also->leaves_[l]->shown_count == 0);
    };
    auto word = [&](size_t l, size_t w) {
        uint64_t x = leaves_[l]->shown[w];
        if (also) x &= also->leaves_[l]->shown[w];
        return x;
    };
    if (forward) {
        for (size_t l = li; l < leaves_.size(); ++l) {
            if (nothing(l)) continue;
            const uint32_t from = l == li ? pos : 0;
            for (size_t w = from / 64; w < WORDS; ++w) {
                uint64_t x = word(l, w);
                // Drops the positions before the start: from 70, bits 0 to 5 of word 1 go.
                if (w == from / 64) x &= ~uint64_t{0} << (from % 64);
                if (x) return store_prefix_[l] + w * 64 + static_cast<uint64_t>(std::countr_zero(x));
            }
        }
        return std::nullopt;
    }
    for (size_t l = li + 1; l-- > 0;) {
        if (nothing(l)) continue;
        // `n - 1` cannot wrap, as a leaf without shown rows was skipped above.
        const uint32_t to = l == li ? pos : leaves_[l]->n - 1;
        for (size_t w = to / 64 + 1; w-- > 0;) {
            uint64_t x = word(l, w);
            // Keeps the bits up to and including `to`. For bit 63 the whole word is wanted, and a
            // shift by 64 would be undefined.
            if (w == to / 64 && to % 64 != 63) x &= (uint64_t{1} << (to % 64 + 1)) - 1;
            if (x) return store_prefix_[l] + w * 64 + 63 - static_cast<uint64_t>(std::countl_zero(x));
        }
    }
    return std::nullopt;
}

// Counts in the store's order, not the filtered one, so continuation lines that fail the filter
// count too. The look-ahead is limited in rows of all streams together, so a busy neighbour stream
// can cut the count short.
uint32_t RowFilter::folded_under(uint64_t row) const {
    if (!spec_.fold || row >= size_) return 0;
    const uint64_t from = store_row_at(row);
    HeaderCursor headers(store_);
    const LineHeader& head = headers.at(store_.id_at(from));
    if (head.flags & LineHeader::FROM_PROGRAM || LineLevel::unpack(head.program_row).continuation) return 0;
    const uint16_t stream = head.stream;
    uint32_t folded = 0;
    // The lines after it in the same stream, while they continue it; other streams' lines may
    // stand between.
    store_.order().for_each(from + 1, from + 1 + FOLD_LOOK_ROWS, [&](uint32_t id) {
        const LineHeader& h = headers.at(id);
        if (h.stream != stream) return true;
        // The first line of the same stream that is not a continuation ends the group.
        if (h.flags & LineHeader::FROM_PROGRAM || !LineLevel::unpack(h.program_row).continuation)
            return false;
        ++folded;
        return true;
    });
    return folded;
}

}  // namespace varneth
