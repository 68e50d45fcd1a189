/*
 * Turns clicks into a selection stored as line ids, and answers questions about it in rows.
 * `click`, `select_only` and `toggle_bookmark` change ids only; `resolve` then looks up their
 * current rows, which the counting, listing and bookmark searches read. A line's state is the
 * anchor-to-focus range flipped by the toggled set, so a toggle inside the range removes and one
 * outside adds.
 */
#include "views/components/table_selection.h"

#include <algorithm>

namespace varneth {

void TableSelection::click(const RowSource& rows, uint64_t row, bool shift, bool ctrl) {
    if (row >= rows.size()) return;
    const uint64_t id = rows.id_at(row);
    // With nothing selected, Ctrl falls through to a plain click, so the line becomes the anchor
    // for a later Shift click.
    if (ctrl && !empty()) {
        if (!toggled_.erase(id)) toggled_.insert(id);
        current_ = id;
        return;
    }
    // The anchor stays put, so repeated Shift clicks regrow the range from the same line; if the
    // list no longer holds it, this is a plain click.
    if (shift && anchor_ && rows.row_of(*anchor_)) {
        focus_ = current_ = id;
        toggled_.clear();
        return;
    }
    select_only(id);
}

void TableSelection::select_only(uint64_t id) {
    anchor_ = focus_ = current_ = id;
    toggled_.clear();
}

void TableSelection::clear() {
    anchor_.reset();
    focus_.reset();
    current_.reset();
    toggled_.clear();
    // Emptied here as well, so counts are zero before the next `resolve`. Bookmarks stay.
    lo_ = 1;
    hi_ = 0;
    toggled_rows_.clear();
}

bool TableSelection::toggle_bookmark(uint64_t id) {
    if (bookmarks_.erase(id)) return false;
    bookmarks_.insert(id);
    return true;
}

void TableSelection::resolve(const RowSource& rows) {
    lo_ = 1;
    hi_ = 0;
    if (anchor_ && focus_) {
        const auto a = rows.row_of(*anchor_);
        const auto f = *focus_ == *anchor_ ? a : rows.row_of(*focus_);
        if (a && f) {
            lo_ = std::min(*a, *f);
            hi_ = std::max(*a, *f);
        } else if (a || f) {
            // With one end filtered out, the range shrinks to the end still listed.
            lo_ = hi_ = a ? *a : *f;
        }
    }
    toggled_rows_.clear();
    for (const uint64_t id : toggled_)
        if (const auto r = rows.row_of(id)) toggled_rows_.push_back(*r);
    // The set iterates by id, which need not be row order; the merge in `selected_rows` relies on
    // sorted rows.
    std::ranges::sort(toggled_rows_);
    bookmark_rows_.clear();
    for (const uint64_t id : bookmarks_)
        if (const auto r = rows.row_of(id)) bookmark_rows_.push_back(*r);
    std::ranges::sort(bookmark_rows_);
}

bool TableSelection::selected(uint64_t row, uint64_t id) const {
    const bool in_range = lo_ <= row && row <= hi_;
    return in_range != toggled_.contains(id);
}

uint64_t TableSelection::selected_count() const {
    // Range 3 to 6 with 5 and 9 toggled: 4 - 1 + 1 = 4 rows, listed by `selected_rows` as 3, 4, 6,
    // 9.
    uint64_t n = lo_ <= hi_ ? hi_ - lo_ + 1 : 0;
    for (const uint64_t r : toggled_rows_) {
        if (lo_ <= r && r <= hi_)
            --n;
        else
            ++n;
    }
    return n;
}

std::vector<uint64_t> TableSelection::selected_rows(const RowSource& rows, uint64_t limit) const {
    std::vector<uint64_t> out;
    const uint64_t end = lo_ <= hi_ ? std::min(hi_ + 1, rows.size()) : 0;
    auto t = toggled_rows_.begin();
    uint64_t r = lo_ <= hi_ ? lo_ : end;
    // The range's rows without the toggled ones, merged with the toggled rows outside the range.
    while (out.size() < limit && (r < end || t != toggled_rows_.end())) {
        if (t != toggled_rows_.end() && (r >= end || *t < r)) {
            if (!(lo_ <= *t && *t <= hi_)) out.push_back(*t);
            ++t;
        } else if (t != toggled_rows_.end() && *t == r) {
            ++t;
            ++r;
        } else {
            out.push_back(r++);
        }
    }
    return out;
}

std::optional<uint64_t> TableSelection::bookmark_at_or_above(uint64_t row) const {
    auto it = std::ranges::upper_bound(bookmark_rows_, row);
    if (it == bookmark_rows_.begin()) return std::nullopt;
    return *std::prev(it);
}

std::optional<uint64_t> TableSelection::next_bookmark(uint64_t row) const {
    auto it = std::ranges::upper_bound(bookmark_rows_, row);
    if (it == bookmark_rows_.end()) return std::nullopt;
    return *it;
}

std::optional<uint64_t> TableSelection::previous_bookmark(uint64_t row) const {
    // `lower_bound` excludes `row` itself: with bookmarks at 10 and 20, row 20 gives 10, while
    // `bookmark_at_or_above` gives 20.
    auto it = std::ranges::lower_bound(bookmark_rows_, row);
    if (it == bookmark_rows_.begin()) return std::nullopt;
    return *std::prev(it);
}

}  // namespace varneth
