#pragma once
// The live log of one log view: one reading task per container feeding a bounded worker queue,
// and one worker thread that turns the lines into records, matches them against the view's
// searches and stores them in time order.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "cluster/kube_data.h"
#include "cluster/log_reader.h"
#include "config/app_config.h"
#include "core/runtime.h"
#include "core/watch.h"
#include "logs/log_store.h"
#include "logs/search_svc.h"
#include "logs/worker_msg.h"

namespace varneth {

inline constexpr std::chrono::milliseconds WORKER_TICK{350};
inline constexpr size_t WORKER_BATCH = 5000;

struct LogStreamOptions {
    // One batch per tick at most; zero lets batches follow each other without delay
    // (benchmarks measure the pipeline's own capacity with it).
    std::chrono::milliseconds tick = WORKER_TICK;
    // Limit of silence on a follow stream before it counts as failed and is reconnected.
    std::chrono::milliseconds idle_timeout = DEFAULT_IDLE_TIMEOUT;
    LogReaderOptions reader;
    // Called on the worker thread right before it ends (tests).
    std::function<void()> on_worker_end;
};

// What a log view keeps. Dropping it stops the stream: the readers leave at once, the worker
// handles what was queued before the stop and ends; the store and the search service live on
// while anyone holds them.
class LogStreamData {
  public:
    LogStreamData() = default;
    LogStreamData(LogStreamData&&) = default;
    LogStreamData& operator=(LogStreamData&& o) noexcept;
    ~LogStreamData();

    WatchSender<bool> stop_signal;
    StoppedPtr stopped;
    LogStorePtr logs;
    SearchSvcPtr search_svc;

  private:
    void drop();
};

// Starts the live log of the given pods on `runtime` and returns at once. `on_batch` runs on the
// worker after each handled batch. `saved_searches` run from the start, in their order.
LogStreamData get_log_stream(const std::shared_ptr<Runtime>& runtime, std::function<void()> on_batch,
                             const std::string& context, const std::vector<PodData>& pods,
                             const std::vector<SavedSearch>& saved_searches, bool previous, int64_t since,
                             LogStreamOptions options = {});

// The worker loop: batches of at most WORKER_BATCH ready messages, one per tick of `tick`
// (first tick at once, missed ticks caught up), `on_batch` after each. A full batch (a backlog)
// is followed by the next one at once, with `on_batch` at most once per tick meanwhile. Ends at
// Stop or when the queue has no sender left. Runs on the calling thread.
void run_log_worker(WorkerReceiver receiver, LogStorePtr store, SearchSvcPtr search_svc,
                    std::function<void()> on_batch, std::chrono::milliseconds tick);

// Worker threads still running (each ends after Stop or when its queue has no sender).
size_t running_log_workers();
// Waits until no worker thread runs, at most `timeout`; true when none is left (exit, tests).
bool wait_for_log_workers(std::chrono::milliseconds timeout);

}  // namespace varneth
