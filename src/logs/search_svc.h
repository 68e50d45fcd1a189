#pragma once
// The searches of one log view: which lines match each search, how many per minute, and the
// minutes in which lines arrived. The view's worker matches every arriving line against the
// active searches; a search added later is matched against the lines stored before it by a scan
// that runs beside the worker (see ScanJob) and is published the moment it is done.
//
// A search is matched against the raw line as delivered (time stamp included), both for lines
// that arrive and for lines stored before the search was added, so the answer for a line does
// not depend on when the search was added.
//
// A search keeps its lines as two sets of line ids (see match_bits.h): the lines before it was
// added, found by the scan, and the lines since, found by the worker. Its findings list the
// first in the merged order as it stood when the search was added, then the others in arrival
// order. Which searches matched a line is asked of these sets, for the lines on screen only.
//
// Threads: the writer side (SearchSvc) belongs to whoever holds the model's write lock (the
// worker, a scan that installs its result, a removal); readers use a published SearchView.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/color.h"
#include "logs/log_data.h"
#include "logs/log_store.h"
#include "logs/match_bits.h"
#include "logs/minute_counts.h"
#include "logs/worker_msg.h"

namespace varneth {

// Query text to colour, for the whole run: the same query gets the same colour in every view.
struct ColorTable {
    std::shared_mutex mutex;
    std::unordered_map<std::string, Color32> map;
};
extern ColorTable COLORS;

// The colour of `query` from COLORS, drawing and storing a random opaque one when it has none.
Color32 color_for_query(const std::string& query);

// One search in one store: the lines it matched.
class SearchEntry {
  public:
    SearchEntry(const SearchPtr& search, uint64_t added_at)
        : search(search), id(search->id), added_at(added_at) {}

    const std::weak_ptr<Search> search;  // weak: a removed search leaves the lines once nobody holds it
    const Uuid id;
    const uint64_t added_at;  // the lines before this one were stored when the search came

    MatchBits later;    // lines from `added_at` on, set by the worker
    MatchBits earlier;  // lines before `added_at`, set by the scan

    // Set by the scan before it is published, then never changed: the findings order of the
    // earlier lines (the order of those days, restricted to the matches).
    uint64_t earlier_count = 0;
    std::shared_ptr<const order::Root> frozen;
    std::vector<const order::Leaf*> frozen_leaves;
    std::vector<uint64_t> leaf_prefix;  // matches before each leaf of `frozen`

    std::atomic<uint32_t> progress{0};  // of the scan, per mille
    std::atomic<bool> cancelled{false};
    std::atomic<bool> settled{false};  // counted as done: installed, or cancelled before

    bool contains(uint64_t line) const { return line < added_at ? earlier.test(line) : later.test(line); }
    // The k-th (from 0) earlier match in findings order.
    uint64_t earlier_at(uint64_t k) const;
};

// A search as readers see it.
struct SearchItem {
    SearchPtr search;
    std::shared_ptr<const SearchEntry> entry;
    uint64_t count = 0;        // matches
    uint64_t later_count = 0;  // of which since it was added
    std::shared_ptr<const MinuteCounts> histogram;
};

// A search still being matched against the stored lines.
struct PendingSearch {
    SearchPtr search;
    std::shared_ptr<const SearchEntry> entry;
    // From 0 to 1.
    float progress() const {
        return static_cast<float>(entry->progress.load(std::memory_order_relaxed)) / 1000.0f;
    }
};

// The searches as published: immutable.
class SearchView final : public LineMarks {
  public:
    std::vector<SearchPtr> searches;  // the active searches, oldest first
    std::vector<SearchItem> items;    // the same, with their matches
    std::vector<PendingSearch> pending;
    std::shared_ptr<const MinuteCounts> minutes;  // lines per minute key of every parsed line
    // Per level (by its value; None unused): its parsed lines per minute key.
    std::array<std::shared_ptr<const MinuteCounts>, 7> level_minutes;
    // Every search whose marks the lines still show, in the order they came.
    std::vector<std::pair<std::weak_ptr<Search>, std::shared_ptr<const SearchEntry>>> marks;

    const SearchItem* find(const Uuid& id) const;
    std::vector<SearchPtr> searches_of(uint64_t line) const override;
    bool matched_by(uint64_t line, const Uuid& search) const override;
};

// The lines before a new search, matched in parallel chunks.
class ScanJob {
  public:
    ScanJob(std::shared_ptr<SearchEntry> entry, SearchPtr search, StoreView view, SearchPtr replaces);

    // Scans parts (chunks) until none is left. True for the call that finished the job: it has
    // also filled in the entry's findings order and may install the job.
    bool run();

    const std::shared_ptr<SearchEntry> entry;
    const SearchPtr search;
    const SearchPtr replaces;  // the search this one takes the place of, if any
    const StoreView view;
    // Matches per minute of the earlier lines; complete once run() returned true.
    MinuteCountsBuilder histogram;
    // Called now and then while the scan goes on (a repaint for the progress shown).
    std::function<void()> on_progress;

  private:
    void finish();

    std::atomic<size_t> next_{0};
    std::atomic<size_t> done_{0};
    std::atomic<int> running_{0};
    std::atomic<bool> finished_{false};
    std::mutex merge_mutex_;
    uint64_t count_ = 0;
};

// The writer side.
class SearchSvc {
  public:
    // Each initial search starts with no match and no histogram.
    explicit SearchSvc(std::vector<SearchPtr> initial);

    // Matches, builds and stores one arriving line. `last`: the worker's last parsed timestamp.
    void handle_log_line(LogStore& store, std::optional<int64_t>& last, const StreamRef& stream,
                         std::string_view line);
    void handle_log_line(LogStore& store, std::optional<int64_t>& last, LogLine& msg) {
        handle_log_line(store, last, msg.stream, msg.line);
    }
    // Stores a row of the program's own; no search sees it.
    void handle_notice(LogStore& store, const Notice& notice);
    // Registers a new search (pending) for the lines from now on, and returns the scan for the
    // lines before it, over `view` (the store as published right now). With `replaces`, the
    // search takes that one's place once it is done.
    std::shared_ptr<ScanJob> add(const SearchPtr& search, const StoreView& view,
                                 SearchPtr replaces = nullptr);
    // A finished scan: its search becomes active (unless it was removed meanwhile).
    void install(ScanJob& job);
    // True when the removed search was still pending: its scan is cancelled and counts as done
    // here.
    bool remove(const Uuid& id);
    // Stops every scan.
    void cancel_all();
    // The searches as they stand.
    std::shared_ptr<const SearchView> publish();
    // Bytes of the match sets and counts.
    size_t bytes() const;

  private:
    struct Active {
        SearchPtr search;
        std::shared_ptr<SearchEntry> entry;
        uint64_t later_count = 0;
        MinuteCountsBuilder histogram;
        bool ready = false;
        // An initial search has no histogram until it counts its first line; a search added
        // later has one (maybe empty) from the moment it is active.
        bool has_histogram = false;
        SearchPtr replaces;
    };

    std::vector<Active> active_;
    std::vector<std::pair<std::weak_ptr<Search>, std::shared_ptr<const SearchEntry>>> marks_;
    MinuteCountsBuilder minutes_;
    std::array<MinuteCountsBuilder, 7> level_minutes_;
};

}  // namespace varneth
