#pragma once
// Which lines of a table the user selected and bookmarked. Both are kept as line ids, not rows:
// rows move as late lines are sorted in, and a filter changes which rows are shown. Each frame
// `resolve` finds their rows in the list the table draws (a few `row_of` lookups, however many
// rows the list holds).

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include "logs/log_data.h"

namespace varneth {

class TableSelection {
  public:
    // A click on `row`: alone it selects that line only; with Shift it selects the rows from the
    // line clicked before to this one; with Ctrl it adds or removes this line.
    void click(const RowSource& rows, uint64_t row, bool shift, bool ctrl);
    // Selects one line only (a jump to a match or a bookmark).
    void select_only(uint64_t id);
    void clear();
    bool empty() const { return !anchor_ && toggled_.empty(); }
    // The line clicked or jumped to last: where n, N, u and U go on from.
    std::optional<uint64_t> current() const { return current_; }

    // Adds or removes the bookmark of a line; true when it is bookmarked now.
    bool toggle_bookmark(uint64_t id);
    bool bookmarked(uint64_t id) const { return bookmarks_.contains(id); }
    const std::set<uint64_t>& bookmarks() const { return bookmarks_; }

    // Finds the rows of the selection and the bookmarks in `rows`; call once per frame before
    // the questions below.
    void resolve(const RowSource& rows);
    bool selected(uint64_t row, uint64_t id) const;
    // The selected rows in the list's order, at most `limit` of them.
    std::vector<uint64_t> selected_rows(const RowSource& rows, uint64_t limit) const;
    // How many rows are selected.
    uint64_t selected_count() const;
    // Bookmarked rows, in order.
    const std::vector<uint64_t>& bookmark_rows() const { return bookmark_rows_; }
    // The nearest bookmarked row at or above `row`.
    std::optional<uint64_t> bookmark_at_or_above(uint64_t row) const;
    // The first bookmarked row after `row`, or the last one before it.
    std::optional<uint64_t> next_bookmark(uint64_t row) const;
    std::optional<uint64_t> previous_bookmark(uint64_t row) const;

  private:
    // A range from `anchor_` to `focus_` (the rows between them as the list stands), and lines
    // toggled with Ctrl: a toggled line inside the range is left out of it, one outside is added.
    std::optional<uint64_t> anchor_;
    std::optional<uint64_t> focus_;
    std::set<uint64_t> toggled_;
    std::optional<uint64_t> current_;
    std::set<uint64_t> bookmarks_;

    // From `resolve`: the range's rows (lo > hi: none).
    uint64_t lo_ = 1, hi_ = 0;
    std::vector<uint64_t> bookmark_rows_;
    std::vector<uint64_t> toggled_rows_;  // rows of the toggled lines in the list, in order
};

}  // namespace varneth
