#pragma once
// The data of one log view, apart from the window: its store of lines, its searches with their
// matches and per-minute counts, the worker thread that fills them, the readers that feed the
// worker, and the one way to stop them all.
//
// Views read a model through read(), once per frame: the view it returns holds the locks, in the
// one order they are ever taken (the store, then the search service; a search's display lock is
// taken last, inside Search::display()), and hands back read-only access. Views change a model
// only through its commands. A command given while the same thread holds a view of this model
// is carried out when that view is released, so a view may give commands while it draws, and
// nobody waits for room in the worker queue while holding a lock the worker needs.
//
// Threads: the worker is an owned thread of the runtime; readers run as callbacks on the HTTP
// transfer thread; an export runs on an owned thread of its own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cluster/kube_data.h"
#include "cluster/line_sink.h"
#include "cluster/log_reader.h"
#include "config/app_config.h"
#include "core/runtime.h"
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

struct LogModelOptions {
    // One batch per tick at most; zero lets batches follow each other without delay
    // (benchmarks measure the pipeline's own capacity with it).
    std::chrono::milliseconds tick = WORKER_TICK;
    // Limit of silence on a follow stream before it counts as failed and is reconnected.
    std::chrono::milliseconds idle_timeout = DEFAULT_IDLE_TIMEOUT;
    LogReaderOptions reader;
    size_t queue_capacity = WORKER_QUEUE_CAPACITY;
    // Called on the worker thread right before it ends (tests).
    std::function<void()> on_worker_end;
};

class LogModel : public std::enable_shared_from_this<LogModel> {
  public:
    // Read-only access for one frame; holds the model's read locks for as long as it lives.
    class ReadView {
      public:
        ReadView(ReadView&&) = delete;
        ~ReadView();

        // The stored lines in time order.
        std::span<const LogDataPtr> lines() const { return store_->lines(); }
        size_t size() const { return store_->size(); }
        const LogDataPtr& operator[](size_t i) const { return (*store_)[i]; }

        // The active searches, oldest first.
        const std::vector<SearchPtr>& searches() const { return svc_->searches(); }
        const SearchPtr* find_search(const Uuid& id) const { return svc_->find(id); }
        // A search's matching lines (see SearchSvc); empty for an unknown search.
        std::span<const LogDataPtr> matches(const Uuid& id) const { return svc_->matches(id); }
        // A search's matching lines per minute; null for an unknown search.
        const MinuteCounts* histogram(const Uuid& id) const { return svc_->histogram(id); }
        // The minute keys of every parsed line.
        const std::set<int64_t>& minutes() const { return svc_->minutes(); }

      private:
        friend class LogModel;
        explicit ReadView(const LogModel& model);
        const LogModel& model_;
        std::optional<LogStore::ReadGuard> store_;  // taken first, released last: the lock order
        std::optional<SearchSvc::ReadGuard> svc_;
    };

    // A model whose worker starts at once and that no reader feeds: lines come through sink()
    // (tests, benchmarks). `initial`: the searches to run from the start, in their order.
    static std::shared_ptr<LogModel> create(RuntimeHandle runtime, const std::vector<SavedSearch>& initial,
                                            std::function<void()> on_batch, LogModelOptions options = {});
    // A model without a worker thread: pump() does the worker's work on the calling thread
    // (tests that need every step in their own hands).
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
    // Lines stored, without taking a lock.
    size_t size() const { return store_->size(); }

    // ---- commands ----
    // Compiles `query` (its error is returned at once), picks the colour (`color`, else COLORS)
    // and the id (`id`, else a new one), and hands the new search to the worker, which runs it
    // over the stored lines. Fails when the worker is gone.
    Result<SearchPtr> search(std::optional<Uuid> id, std::string name, std::string_view query,
                             std::optional<Color32> color);
    // Hands an existing search to the worker. Fails when the worker is gone.
    Result<void> add_search(SearchPtr search);
    // Puts a search with `query` in place of the search `id` once the worker has run it over the
    // stored lines; the name, colour, icon and id stay. Compile errors are returned at once; until
    // the new search is ready the old one stays.
    Result<void> replace_query(const Uuid& id, std::string_view query);
    void remove_search(const Uuid& id);
    void set_search_display(const Uuid& id, SearchDisplay display);
    // Writes the lines as they stand now to `path` on a thread of its own (see log_export.h).
    void save(const std::string& path, ExportFields fields);
    // Stops the readers and the worker and returns at once; the lines stay readable. A second
    // call does nothing.
    void close();

    // ---- feeding ----
    // A sink that hands lines to this model's worker as those of `pod`/`container` (of
    // `context`, when the view reads several).
    LineSinkPtr sink(std::string pod, std::string container, std::string context = {});
    // True once the worker thread has ended (or never started).
    bool worker_finished() const;
    // True once nothing takes messages from the queue any more (the worker ended, or never
    // came because no client could be built): commands that need the worker fail.
    bool queue_closed() const;

  private:
    friend std::shared_ptr<LogModel> get_log_stream(KubeSvc&, std::function<void()>, const std::string&,
                                                    const std::vector<PodData>&,
                                                    const std::vector<SavedSearch>&, bool, int64_t,
                                                    LogModelOptions);
    LogModel(RuntimeHandle runtime, std::vector<SearchPtr> initial, std::function<void()> on_batch,
             LogModelOptions options);
    // Starts the worker on the receiver (once).
    void start_worker();
    // Runs `fn` now, or when this thread's read view of this model is released.
    void command(std::function<void()> fn);
    void run_deferred() const;

    RuntimeHandle runtime_;
    std::function<void()> on_batch_;
    LogModelOptions options_;
    std::shared_ptr<LogStore> store_;
    std::shared_ptr<SearchSvc> svc_;
    WorkerSender sender_;
    std::unique_ptr<WorkerReceiver> receiver_;  // until the worker takes it
    WatchSender<bool> stop_signal_;
    WatchReceiver<bool> stop_receiver_;  // cloned into each reader, dropped once they have started
    StoppedPtr stopped_;
    mutable std::mutex worker_mutex_;  // guards receiver_, worker_ and sender_ against the start task
    OwnedThread worker_;
    std::optional<int64_t> manual_last_;  // pump()'s worker state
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
// a backlog and when the worker ends. Ends at Stop, when the queue has no sender left, or when
// `stop` is requested (after the batch in hand). Runs on the calling thread.
void run_log_worker(WorkerReceiver& receiver, LogStore& store, SearchSvc& search_svc,
                    const std::function<void()>& on_batch, std::chrono::milliseconds tick,
                    const std::stop_token& stop = {});

}  // namespace varneth
