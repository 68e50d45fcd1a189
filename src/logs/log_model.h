#pragma once
// The data of one log view, apart from the window: its store of lines, its searches with their
// matches and per-minute counts, the worker thread that fills them, the readers that feed the
// worker, and the one way to stop them all.
//
// Views read a model through read(), once per frame: the view it returns holds the model's last
// published snapshot (an immutable state of the store and the searches together), so a frame
// never waits for the worker and the worker never waits for a frame. Views change a model only
// through its commands. A command given while the same thread holds a view of this model is
// carried out when that view is released.
//
// Writing: the worker appends lines and publishes a snapshot after each batch; the lines before
// a new search are matched by scan threads beside it, whose result is published the moment it
// is complete. The writer side is guarded by one write lock, which only writers take (the
// worker between short runs of lines, a finishing scan, a removal); readers never take it.
//
// Threads: the worker and the scans are owned threads of the runtime; readers run as callbacks
// on the HTTP transfer thread; an export runs on an owned thread of its own.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/kube_data.h"
#include "cluster/line_sink.h"
#include "cluster/log_reader.h"
#include "config/app_config.h"
#include "core/promise.h"
#include "core/runtime.h"
#include "core/shared_slot.h"
#include "core/watch.h"
#include "logs/log_data.h"
#include "logs/log_export.h"
#include "logs/log_store.h"
#include "logs/search_svc.h"
#include "logs/worker_msg.h"

namespace varneth {

class KubeSvc;

inline constexpr std::chrono::milliseconds WORKER_TICK{350};
inline constexpr size_t WORKER_BATCH = 5000;
// How long the worker, having worked off a backlog, still takes lines at once as they come.
inline constexpr std::chrono::milliseconds WORKER_DRAIN_GRACE{100};

struct LogModelOptions {
    // One batch per tick at most; zero lets batches follow each other without delay
    // (benchmarks measure the pipeline's own capacity with it).
    std::chrono::milliseconds tick = WORKER_TICK;
    // Limit of silence on a follow stream before it counts as failed and is reconnected.
    std::chrono::milliseconds idle_timeout = DEFAULT_IDLE_TIMEOUT;
    LogReaderOptions reader;
    size_t queue_capacity = WORKER_QUEUE_CAPACITY;
    // After a backlog, how long a pause between the readers' pieces still counts as the backlog
    // (taken at once) rather than a trickle (gathered to the tick).
    std::chrono::milliseconds drain_grace = WORKER_DRAIN_GRACE;
    // Where the store's memory is counted and its text spilled (see StoreOptions).
    StoreOptions store;
    // The memory setting: the limit of the process's budget, when given.
    std::optional<uint64_t> memory_budget;
    // Threads that match a new search against the stored lines; 0: one per core.
    size_t scan_threads = 0;
    // Called on the worker thread right before it ends (tests).
    std::function<void()> on_worker_end;
};

// One published state of a model: the store and the searches as they stood together.
struct ModelSnapshot {
    StoreView store;
    std::shared_ptr<const SearchView> searches;
};
using ModelSnapshotPtr = std::shared_ptr<const ModelSnapshot>;

// The store's rows in merged order, with the searches' marks.
class StoreRows final : public RowSource {
  public:
    StoreRows() = default;
    StoreRows(const StoreView* store, MarksPtr marks) : store_(store), marks_(std::move(marks)) {}
    uint64_t size() const override { return store_ ? store_->size() : 0; }
    LineRef at(uint64_t i) const override { return store_->row(i, marks_); }
    uint64_t id_at(uint64_t i) const override { return store_->id_at(i); }
    std::optional<uint64_t> row_of(uint64_t id) const override {
        return store_ ? store_->row_of(id) : std::nullopt;
    }

  private:
    const StoreView* store_ = nullptr;
    MarksPtr marks_;
};

// A search's matches in findings order: the lines stored before it came in the merged order of
// that time, then the lines since in arrival order.
class MatchRows final : public RowSource {
  public:
    MatchRows() = default;
    MatchRows(const StoreView* store, std::shared_ptr<const SearchView> searches, const SearchItem* item)
        : store_(store), searches_(std::move(searches)), item_(item) {}
    uint64_t size() const override { return item_ ? item_->count : 0; }
    LineRef at(uint64_t i) const override;
    // The line id of match i.
    uint64_t id_at(uint64_t i) const override;

  private:
    const StoreView* store_ = nullptr;
    std::shared_ptr<const SearchView> searches_;
    const SearchItem* item_ = nullptr;
    // Tables read consecutive matches: the last one found, to go on from.
    mutable uint64_t last_index_ = UINT64_MAX;
    mutable uint64_t last_id_ = 0;
};

// The writer side of a model: its store and searches under one write lock, and the snapshots
// it publishes.
class LogWriter : public std::enable_shared_from_this<LogWriter> {
  public:
    // Without a runtime, a new search's scan runs at once on the thread that handles it.
    // `on_change`: called after a scan was published (a repaint).
    LogWriter(std::shared_ptr<LogStore> store, std::shared_ptr<SearchSvc> svc, RuntimeHandle runtime,
              std::function<void()> on_change, size_t scan_threads);
    ~LogWriter();

    // The last published state; any thread.
    ModelSnapshotPtr snapshot() const { return published_.load(std::memory_order_acquire); }

    // ---- under the write lock ----
    // For a command: the worker lets it in between two short runs of lines.
    std::unique_lock<std::mutex> lock();
    // Handles one message of the worker queue; false at Stop.
    bool handle(WorkerMsg& msg);
    void publish_locked();
    // Handles a batch of messages the way the worker does: in short runs under the lock, then
    // publishes. Returns how many were handled; stops after Stop (`stopped` is set then).
    size_t handle_batch(std::vector<WorkerMsg>& batch, bool& stopped);

    void remove_search(const Uuid& id);
    // Stops the scans in flight (closing the view).
    void cancel_scans();

    // Searches handed to the worker whose lines are not published yet (any thread).
    int searches_in_flight() const { return in_flight_.load(std::memory_order_acquire); }
    void search_sent() { in_flight_.fetch_add(1, std::memory_order_acq_rel); }
    void search_settled() { in_flight_.fetch_sub(1, std::memory_order_acq_rel); }

    LogStore& store() { return *store_; }

  private:
    void start_scan(const std::shared_ptr<ScanJob>& job);
    void finish_scan(ScanJob& job);

    std::shared_ptr<LogStore> store_;
    std::shared_ptr<SearchSvc> svc_;
    RuntimeHandle runtime_;
    std::function<void()> on_change_;
    size_t scan_threads_;
    std::mutex write_mutex_;
    std::atomic<int> waiting_{0};
    std::atomic<int> in_flight_{0};
    SharedSlot<const ModelSnapshot> published_;
    std::optional<int64_t> last_;  // the last parsed time stamp of the worker
    StreamRef program_stream_;     // the rows of the program's own about the store
};

class LogModel : public std::enable_shared_from_this<LogModel> {
  public:
    // Read-only access for one frame: the model as last published.
    class ReadView {
      public:
        ReadView(ReadView&&) = delete;
        ~ReadView();

        // The stored lines in merged order.
        const RowSource& lines() const { return rows_; }
        uint64_t size() const { return snap_->store.size(); }
        LineRef operator[](uint64_t i) const { return rows_.at(i); }

        // The active searches, oldest first.
        const std::vector<SearchPtr>& searches() const { return snap_->searches->searches; }
        const SearchPtr* find_search(const Uuid& id) const;
        // A search's matching lines (see MatchRows); empty for an unknown search.
        MatchRows matches(const Uuid& id) const;
        // A search's matching lines per minute; null for an unknown search, and for a search of
        // the view's start until it counted a line.
        const MinuteCounts* histogram(const Uuid& id) const;
        // A level's parsed lines per minute (continuation lines with the level they took).
        const MinuteCounts* level_histogram(LogLevel level) const {
            return snap_->searches->level_minutes[static_cast<size_t>(level)].get();
        }
        // The minute keys of every parsed line.
        MinuteKeys minutes() const { return MinuteKeys(snap_->searches->minutes.get()); }
        // Searches still being matched against the stored lines, with their progress.
        const std::vector<PendingSearch>& pending() const { return snap_->searches->pending; }

        // The row of the line with this id.
        std::optional<uint64_t> row_of(uint64_t line_id) const { return snap_->store.row_of(line_id); }
        // The first row whose time stamp is at or after `ts` (nanoseconds).
        uint64_t first_row_from(int64_t ts) const { return snap_->store.first_row_from(ts); }
        // What this view shows, to keep beyond the frame.
        const ModelSnapshotPtr& snapshot() const { return snap_; }

      private:
        friend class LogModel;
        explicit ReadView(const LogModel& model);
        const LogModel& model_;
        ModelSnapshotPtr snap_;
        StoreRows rows_;
    };

    // A model whose worker starts at once and that no reader feeds: lines come through sink()
    // (tests, benchmarks). `initial`: the searches to run from the start, in their order.
    static std::shared_ptr<LogModel> create(RuntimeHandle runtime, const std::vector<SavedSearch>& initial,
                                            std::function<void()> on_batch, LogModelOptions options = {});
    // A model without a worker thread: pump() does the worker's work on the calling thread, new
    // searches included (tests that need every step in their own hands).
    static std::shared_ptr<LogModel> create_manual(std::vector<SearchPtr> initial,
                                                   LogModelOptions options = {});
    // Manual models: handles every queued message as the worker would, until the queue is empty
    // or a Stop; returns how many were handled.
    size_t pump();
    // Stops everything (close()).
    ~LogModel();
    LogModel(const LogModel&) = delete;
    LogModel& operator=(const LogModel&) = delete;

    ReadView read() const { return ReadView(*this); }
    // The last published state, to keep as long as wanted (a copy costs nothing).
    ModelSnapshotPtr snapshot() const { return writer_->snapshot(); }
    // Lines published.
    uint64_t size() const { return writer_->snapshot()->store.size(); }

    // ---- commands ----
    // Compiles `query` (its error is returned at once), picks the colour (`color`, else COLORS)
    // and the id (`id`, else a new one), and hands the new search to the worker, which matches
    // it against the stored lines beside the stream. Fails when the worker is gone.
    Result<SearchPtr> search(std::optional<Uuid> id, std::string name, std::string_view query,
                             std::optional<Color32> color);
    // Hands an existing search to the worker. Fails when the worker is gone.
    Result<void> add_search(SearchPtr search);
    // Puts a search with `query` in place of the search `id` once it has been matched against
    // the stored lines; the name, colour, icon and id stay. Compile errors are returned at once;
    // until the new search is ready the old one stays.
    Result<void> replace_query(const Uuid& id, std::string_view query);
    void remove_search(const Uuid& id);
    void set_search_display(const Uuid& id, SearchDisplay display);
    // Writes the lines as they stand now to `path` on a thread of its own (see log_export.h).
    // The promise settles when the export has ended, failed with the reason when it did not
    // write the whole file.
    Promise<void> save(const std::string& path, ExportFields fields);
    // Stops the readers, the worker and the scans and returns at once; the lines stay readable.
    // A second call does nothing.
    void close();

    // ---- feeding ----
    // A sink that hands lines to this model's worker as those of `pod`/`container` (of
    // `context`, when the view reads several).
    LineSinkPtr sink(std::string pod, std::string container, std::string context = {});
    // True once the worker thread has ended (or never started).
    bool worker_finished() const;
    // Searches given to the model (added, or with a new query) that are not yet matched against
    // the stored lines and published.
    int searches_in_flight() const { return writer_->searches_in_flight(); }
    // True once nothing takes messages from the queue any more (the worker ended, or never
    // came because no client could be built): commands that need the worker fail.
    bool queue_closed() const;

  private:
    friend std::shared_ptr<LogModel> get_log_stream(KubeSvc&, std::function<void()>, const std::string&,
                                                    const std::vector<PodData>&,
                                                    const std::vector<SavedSearch>&, bool, int64_t,
                                                    LogModelOptions);
    LogModel(RuntimeHandle runtime, std::vector<SearchPtr> initial, std::function<void()> on_batch,
             LogModelOptions options, bool manual);
    // Starts the worker on the receiver (once).
    void start_worker();
    // Runs `fn` now, or when this thread's read view of this model is released.
    void command(std::function<void()> fn);
    void run_deferred() const;

    RuntimeHandle runtime_;
    std::function<void()> on_batch_;
    LogModelOptions options_;
    std::shared_ptr<LogWriter> writer_;
    WorkerSender sender_;
    std::unique_ptr<WorkerReceiver> receiver_;  // until the worker takes it
    WatchSender<bool> stop_signal_;
    WatchReceiver<bool> stop_receiver_;  // cloned into each reader, dropped once they have started
    StoppedPtr stopped_;
    mutable std::mutex worker_mutex_;  // guards receiver_, worker_ and sender_ against the start task
    OwnedThread worker_;
    bool manual_stopped_ = false;
    bool closed_ = false;

    mutable std::mutex deferred_mutex_;
    mutable std::vector<std::function<void()>> deferred_;
};

// Starts the live log of the given pods: one reader per container on the service's runtime, and
// the worker once a client for `context` is built. Without a client nothing starts and nothing is
// reported: the view stays empty. `saved_searches` run from the start, in their order.
std::shared_ptr<LogModel> get_log_stream(KubeSvc& kube, std::function<void()> on_batch,
                                         const std::string& context, const std::vector<PodData>& pods,
                                         const std::vector<SavedSearch>& saved_searches, bool previous,
                                         int64_t since, LogModelOptions options = {});

// The worker loop: batches of at most WORKER_BATCH ready messages, one per tick of `tick`
// (first tick at once, missed ticks caught up), `on_batch` after each. A full batch (a backlog)
// is followed by the next one at once, with `on_batch` at most once per tick meanwhile; every
// handled batch is followed by `on_batch` within one tick, also when the queue runs empty after
// a backlog and when the worker ends; a search given meanwhile does not wait for the tick. Ends
// at Stop, when the queue has no sender left, or when `stop` is requested (after the batch in
// hand). Runs on the calling thread.
void run_log_worker(WorkerReceiver& receiver, LogWriter& writer, const std::function<void()>& on_batch,
                    std::chrono::milliseconds tick, const std::stop_token& stop = {},
                    std::chrono::milliseconds drain_grace = WORKER_DRAIN_GRACE);
// The same over a bare store and search service (new searches are matched on this thread).
void run_log_worker(WorkerReceiver& receiver, LogStore& store, SearchSvc& search_svc,
                    const std::function<void()>& on_batch, std::chrono::milliseconds tick,
                    const std::stop_token& stop = {});

}  // namespace varneth
