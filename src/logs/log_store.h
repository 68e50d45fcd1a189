#pragma once
// Every line of one log view. Lines are kept in arrival order, as they come: the text in large
// chunks (see line_chunk.h), the time stamps in an index of their own; the merged order (by
// time stamp, absent first, lines with equal time stamps in arrival order) is a tree of line ids
// beside them (see order_index.h). A line's id is its arrival number; it never changes.
//
// One writer (the view's worker) appends and publishes; a published `StoreView` is immutable
// and readers use it without any lock for as long as they like, while the writer goes on.
//
// Memory: a line costs its text, a line feed, a 12-byte header, 8 bytes of time stamp and about
// 4 bytes in the order. Beyond the memory budget the oldest chunks move to segment files (see
// spill.h); what stays of such a line is its time stamp and its place in the order (12 bytes).

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/shared_slot.h"
#include "logs/line_chunk.h"
#include "logs/log_data.h"
#include "logs/order_index.h"
#include "logs/spill.h"
#include "logs/stable_vector.h"
#include "logs/ts_index.h"

namespace varneth {

struct StoreOptions {
    // The budget the store's memory counts against; null: the process's.
    std::shared_ptr<MemoryBudget> budget;
    // Where spilled chunks go; absent: this process's directory in the user's cache.
    std::optional<std::filesystem::path> spill_dir;
};

// What every version of a store shares: the chunks, the streams, the time stamps. Owned by the
// store and by each of its views, so a view outlives its store.
class StoreShared {
  public:
    explicit StoreShared(std::shared_ptr<MemoryBudget> budget);
    ~StoreShared();
    StoreShared(const StoreShared&) = delete;
    StoreShared& operator=(const StoreShared&) = delete;

    StableVector<Chunk*> chunks;
    // The first id of each chunk, side by side: finding a line's chunk reads these alone.
    StableVector<uint64_t> chunk_first_ids;
    StableVector<StreamRef> streams;
    StableVector<std::pair<uint32_t, uint32_t>> data_ranges;  // for lines whose `data` ends early
    TsIndex ts;
    const std::shared_ptr<MemoryBudget> budget;
    int64_t accounted = 0;  // added to the budget by the writer

    static size_t live();
};

// One published state of a store.
class StoreView {
  public:
    StoreView() = default;
    StoreView(std::shared_ptr<const StoreShared> shared, uint64_t count, size_t chunks,
              std::shared_ptr<const order::Root> order)
        : shared_(std::move(shared)), count_(count), chunks_(chunks), order_(std::move(order)) {}

    uint64_t size() const { return count_; }
    bool empty() const { return count_ == 0; }

    // The line with this id (< size()), or the one at this row of the merged order.
    LineRef line(uint64_t id, const MarksPtr& marks = nullptr) const;
    LineRef row(uint64_t row, const MarksPtr& marks = nullptr) const { return line(id_at(row), marks); }
    uint64_t id_at(uint64_t row) const { return order_->at(row); }
    // The row of the line with this id.
    std::optional<uint64_t> row_of(uint64_t id) const;
    // The first row whose time stamp is at or after `ts` (lines without one count as before).
    uint64_t first_row_from(int64_t ts) const;

    // Calls fn(row, line) for the rows [from, to) in order; fn may return false to stop.
    template <class Fn>
    void for_each_row(uint64_t from, uint64_t to, const MarksPtr& marks, Fn fn) const;

    // The chunks, for reading lines in arrival order: chunk i holds the ids
    // [first_id, first_id + count) of this view.
    size_t chunk_count() const { return chunks_; }
    struct ChunkLines {
        const Chunk* chunk = nullptr;
        uint64_t first_id = 0;
        uint32_t count = 0;
    };
    ChunkLines chunk_lines(size_t i) const;
    // The line `id` of a pinned chunk.
    LineRef line_in(const ChunkLines& c, const ChunkPin& pin, uint64_t id, const MarksPtr& marks) const;
    // Where the chunk of `id` stands among the chunks.
    size_t chunk_index(uint64_t id) const;

    const order::Root& order() const { return *order_; }
    const std::shared_ptr<const order::Root>& order_ptr() const { return order_; }
    const TsIndex& ts() const { return shared_->ts; }
    const StoreShared& shared() const { return *shared_; }

  private:
    std::shared_ptr<const StoreShared> shared_;
    uint64_t count_ = 0;
    size_t chunks_ = 0;
    std::shared_ptr<const order::Root> order_;
};

class LogStore {
  public:
    explicit LogStore(StoreOptions options = {});
    ~LogStore();
    LogStore(const LogStore&) = delete;
    LogStore& operator=(const LogStore&) = delete;
    // Stores (with their shared parts) alive in the process: tests check that a closed view lets
    // go of its lines.
    static size_t live_stores() { return StoreShared::live(); }

    // ---- the writer ----
    // Appends a line, or with `program` a row of the program's own of that kind; returns its id.
    uint64_t append(const StreamRef& stream, std::string_view raw, const LineFields& fields,
                    std::optional<ProgramRow> program = std::nullopt);
    // Reads the time stamp and text of `raw` (see read_line_fields) and appends it.
    uint64_t append(const StreamRef& stream, std::string_view raw, std::optional<int64_t>& last) {
        return append(stream, raw, read_line_fields(raw, last));
    }
    // Hands the store as it stands to readers, and returns it.
    StoreView publish();
    // Lines appended (published or not).
    uint64_t count() const { return count_; }
    // The level the last appended line was given (none for a row of the program's own).
    LineLevel last_level() const { return LineLevel::unpack(last_level_); }
    // Moves the oldest chunks to disk while the budget is exceeded.
    void spill_over_budget();
    // The reason the store stopped moving text to disk, once (then nothing more).
    std::optional<std::string> take_spill_failure() { return std::exchange(spill_failure_, std::nullopt); }
    // Chunks whose text is on disk.
    size_t spilled_chunks() const { return resident_from_; }

    // ---- any thread ----
    // The last published state.
    StoreView snapshot() const;
    // Lines published.
    uint64_t size() const { return published_count_.load(std::memory_order_acquire); }
    const std::shared_ptr<MemoryBudget>& budget() const { return shared_->budget; }
    // Bytes of memory the store counts against its budget.
    int64_t accounted_bytes() const { return accounted_.load(std::memory_order_relaxed); }

  private:
    Chunk& chunk_for(size_t text_bytes);
    void account();

    StoreOptions options_;
    std::shared_ptr<StoreShared> shared_;
    order::OrderIndex order_;
    std::unordered_map<const StreamIdentity*, uint16_t> stream_index_;
    std::vector<LevelTracker> levels_;  // per stream index: the level of its lines in arrival order
    Chunk* current_ = nullptr;
    uint64_t count_ = 0;
    uint8_t last_level_ = 0;
    size_t resident_from_ = 0;  // the oldest chunk still in memory
    size_t resident_text_ = 0;  // bytes of the chunks in memory
    std::optional<SpillWriter> spill_;
    bool spill_stopped_ = false;
    std::optional<std::string> spill_failure_;
    SharedSlot<const StoreView> published_;
    std::atomic<uint64_t> published_count_{0};
    std::atomic<int64_t> accounted_{0};
};

using LogStorePtr = std::shared_ptr<LogStore>;

// Finds the chunk of each line read by id, keeping it pinned. Rows in merged order go back and
// forth between the chunks of the containers they interleave (histories that came one after the
// other, late lines): the last few chunks stay pinned, so that going back to one costs a
// comparison or two instead of a search of the chunks and a new pin.
class ChunkCursor {
  public:
    struct Slot {
        StoreView::ChunkLines lines;
        ChunkPin pin;  // empty when the chunk could not be read
        // One comparison: below the first id, the difference wraps past every count.
        bool holds(uint64_t id) const { return id - lines.first_id < lines.count; }
    };
    // The view must outlive the cursor.
    explicit ChunkCursor(const StoreView& store) : store_(store) {}
    // The chunk of line `id` (< the view's size); valid until the next call.
    const Slot& at(uint64_t id) {
        if (slots_[last_].holds(id)) return slots_[last_];
        for (size_t i = 0; i < filled_; ++i)
            if (slots_[i].holds(id)) {
                last_ = i;
                return slots_[i];
            }
        return fill(id);
    }

  private:
    static constexpr size_t SLOTS = 16;
    const Slot& fill(uint64_t id);

    const StoreView& store_;
    std::array<Slot, SLOTS> slots_;
    size_t filled_ = 0;
    size_t last_ = 0;
    size_t next_ = 0;  // the slot to fill next once all are filled
};

// ---- templates ----

template <class Fn>
void StoreView::for_each_row(uint64_t from, uint64_t to, const MarksPtr& marks, Fn fn) const {
    ChunkCursor cursor(*this);
    uint64_t row = from;
    order_->for_each(from, to, [&](uint32_t id) {
        const ChunkCursor::Slot& s = cursor.at(id);
        return fn(row++, line_in(s.lines, s.pin, id, marks));
    });
}

}  // namespace varneth
