#pragma once
// The main table's rows under a filter: the lines matched by any of the chosen searches, minus
// the lines of the excluding searches, at or above a level, within a time range, of one pod or
// container, with N lines of context around each and stack traces folded under their first line.
//
// Built from the searches' match sets and the levels stored per line, never by reading text.
// The merged order is a tree of leaves that later versions share when unchanged (order_index.h),
// so the filter keeps, per leaf, which of its rows pass and which are shown, and finds its rows
// through a sum over the leaves: a new version of the store recomputes only the leaves that
// changed, and a change of the filter, or of a search's match set, recomputes every leaf once.
//
// Filtered row n is a binary search over the leaves and a bit count within one; the filtered row
// of a line, or of a store row, is the store's row of it and a binary search.
//
// GUI thread (a view's own); reads published snapshots only.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/uuid.h"
#include "logs/log_level.h"
#include "logs/log_model.h"

namespace varneth {

// Lines of one pod, or of one container of a pod (context: of that cluster context, when the
// view reads several).
struct SourceCriterion {
    std::string pod;
    std::string container;  // empty: every container of the pod
    std::string context;    // empty: any context
    bool operator==(const SourceCriterion&) const = default;
};

// Time stamps [from, to) in nanoseconds since the epoch.
struct TimeRange {
    int64_t from = 0;
    int64_t to = 0;
    bool operator==(const TimeRange&) const = default;
};

struct RowFilterSpec {
    std::vector<Uuid> show;     // lines matched by any of these; none: every line
    std::vector<Uuid> exclude;  // hides the lines matched by any of these
    LogLevel min_level = LogLevel::None;
    LogLevel max_level = LogLevel::None;  // None: no upper bound
    std::optional<TimeRange> time;
    std::optional<SourceCriterion> source;
    uint32_t context = 0;         // rows shown before and after each passing row
    bool fold = false;            // hides the continuation lines of stack traces under their first line
    bool log_lines_only = false;  // hides the program's own rows too

    // Whether it hides anything at all.
    bool active() const {
        return !show.empty() || !exclude.empty() || min_level != LogLevel::None ||
               max_level != LogLevel::None || time || source || fold || log_lines_only;
    }
    bool operator==(const RowFilterSpec&) const = default;
};

// Context beyond this many rows is cut to it.
inline constexpr uint32_t MAX_CONTEXT_ROWS = 1000;

// Whether one line passes the filter's criteria (context and fold aside). Rows of the program's
// own pass every criterion but the time range and the source: a failure of a stream stays in
// view whatever is searched for. A pending or unknown search matches nothing.
class LinePredicate {
  public:
    LinePredicate(const StoreView& store, const SearchView& searches, const RowFilterSpec& spec);
    // `level`: the packed level byte of a log line; `stream`: its stream index.
    bool pass(uint64_t id, bool from_program, uint8_t level, uint16_t stream) const;
    // The match sets the filter's searches resolve to, in order (null: pending or unknown); a
    // change of these changes what passes.
    const std::vector<const SearchEntry*>& entries() const { return entries_; }

  private:
    const StoreView& store_;
    RowFilterSpec spec_;
    std::vector<const SearchEntry*> entries_;  // show, then exclude
    std::vector<bool> streams_;                // by stream index: of the source
};

class RowFilter {
  public:
    RowFilter();
    ~RowFilter();
    RowFilter(const RowFilter&) = delete;
    RowFilter& operator=(const RowFilter&) = delete;

    // Brings the rows up to this snapshot and spec; cheap when neither changed. The snapshot's
    // store must stay alive while the rows are read (hold the snapshot).
    void update(const ModelSnapshot& snap, const RowFilterSpec& spec);
    const RowFilterSpec& spec() const { return spec_; }

    uint64_t size() const { return size_; }
    // The store row (row of the merged order of every line) of filtered row `row` (< size()).
    uint64_t store_row_at(uint64_t row) const;
    uint64_t id_at(uint64_t row) const;
    // The filtered row of a store row, when it is shown.
    std::optional<uint64_t> row_of_store_row(uint64_t store_row) const;
    // The first shown row at or after a store row; size() when none is.
    uint64_t row_at_or_after(uint64_t store_row) const;
    // The filtered row of the line with this id, when it is shown.
    std::optional<uint64_t> row_of(uint64_t id) const;
    // The nearest store row at or after `store_row` (forward), or at or before it, that this
    // filter shows and, when `also` is given, that one shows too (both brought to the same
    // snapshot, else none). Reads the leaves' bits, skipping leaves that show nothing: a few
    // thousand words for millions of rows.
    std::optional<uint64_t> nearest_shown(uint64_t store_row, bool forward,
                                          const RowFilter* also = nullptr) const;
    // With fold on: how many continuation lines of the line at filtered row `row` are folded
    // under it (looks at a bounded number of rows after it).
    uint32_t folded_under(uint64_t row) const;
    // Leaves recomputed by the last update (tests and benchmarks check that little is redone).
    size_t recomputed() const { return recomputed_; }

  private:
    struct Leaf;
    // Where a store row lies: its leaf and the position in it.
    std::pair<size_t, uint32_t> locate(uint64_t store_row) const;

    RowFilterSpec spec_;
    std::vector<const SearchEntry*> entries_;
    StoreView store_;
    std::shared_ptr<const order::Root> root_;  // keeps the leaves the cache names alive
    std::vector<std::unique_ptr<Leaf>> leaves_;
    std::vector<uint64_t> store_prefix_;  // store rows before each leaf; one more: the total
    std::vector<uint64_t> shown_prefix_;  // shown rows before each leaf; one more: the total
    uint64_t size_ = 0;
    size_t recomputed_ = 0;
    bool valid_ = false;
};

// The filtered rows as a table draws them. `line_number` is the line's number in the whole log.
class FilteredRows final : public RowSource {
  public:
    FilteredRows(const StoreView* store, MarksPtr marks, const RowFilter* filter)
        : store_(store), marks_(std::move(marks)), filter_(filter) {}
    uint64_t size() const override { return filter_->size(); }
    LineRef at(uint64_t i) const override { return store_->row(filter_->store_row_at(i), marks_); }
    uint64_t id_at(uint64_t i) const override { return filter_->id_at(i); }
    std::optional<uint64_t> row_of(uint64_t id) const override { return filter_->row_of(id); }
    uint64_t line_number(uint64_t i) const override { return filter_->store_row_at(i) + 1; }

  private:
    const StoreView* store_;
    MarksPtr marks_;
    const RowFilter* filter_;
};

}  // namespace varneth
