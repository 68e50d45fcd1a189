#include "cluster/log_stream.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "cluster/kube_client.h"
#include "core/log.h"
#include "core/memory.h"

namespace varneth {

namespace {
constexpr std::string_view LOG_TARGET = "varneth::cluster::log_stream";

struct WorkerRegistry {
    std::mutex mutex;
    std::condition_variable cv;
    size_t running = 0;
};

WorkerRegistry& registry() {
    static auto* r = new WorkerRegistry();  // never destroyed: detached workers may outlive main
    return *r;
}
}  // namespace

void run_log_worker(WorkerReceiver receiver, LogStorePtr store, SearchSvcPtr search_svc,
                    std::function<void()> on_batch, std::chrono::milliseconds tick) {
    using Clock = std::chrono::steady_clock;
    auto next_tick = Clock::now();  // the first tick is at once
    auto next_repaint = Clock::time_point::min();
    std::optional<int64_t> last;
    std::vector<WorkerMsg> batch;
    batch.reserve(WORKER_BATCH);
    bool running = true;
    bool backlog = false;
    while (running) {
        if (tick.count() > 0 && !backlog) {
            // Ticks missed while waiting for lines are not skipped: they fire at once.
            if (Clock::now() < next_tick) std::this_thread::sleep_until(next_tick);
            next_tick += tick;
        }
        batch.clear();
        if (receiver.recv_batch(batch, WORKER_BATCH) != RecvStatus::Ok) break;
        for (auto& msg : batch) {
            if (auto* line = std::get_if<LogLine>(&msg)) {
                search_svc->handle_log_line(*store, last, *line);
            } else if (auto* add = std::get_if<AddSearch>(&msg)) {
                search_svc->handle_add_search(*store, add->search);
            } else {
                running = false;  // Stop: the rest of the batch is dropped
                break;
            }
        }
        // A full batch means more lines are waiting. Holding every batch to its own tick would
        // cap a view at WORKER_BATCH lines per tick (about 14,000 lines/s at 350 ms), below what
        // a busy set of containers writes: the queue would stay full, the readers would fall
        // further and further behind, and their late lines would be sorted in deep inside the
        // store. So a backlog is worked off batch after batch; repaints stay at one per tick.
        backlog = running && batch.size() == WORKER_BATCH;
        if (running && on_batch) {
            const auto now = Clock::now();
            if (!backlog || now >= next_repaint) {
                on_batch();
                next_repaint = now + tick;
            }
        }
    }
    LOG_INFO("Closing stream");
}

LogStreamData& LogStreamData::operator=(LogStreamData&& o) noexcept {
    if (this != &o) {
        drop();
        stop_signal = std::move(o.stop_signal);
        stopped = std::move(o.stopped);
        logs = std::move(o.logs);
        search_svc = std::move(o.search_svc);
    }
    return *this;
}

LogStreamData::~LogStreamData() {
    drop();
}

void LogStreamData::drop() {
    if (!stopped) return;  // moved from
    if (auto r = stop_signal.send(true); !r) LOG_ERROR("Failed to stop log stream: {}", r.error());
    stopped->set();
    // Waits for room without holding the search service's lock: the worker needs it to drain.
    if (search_svc) {
        if (auto r = search_svc->stop(); !r) LOG_ERROR("Failed to stop search svc: {}", r.error());
    }
    stopped.reset();
}

LogStreamData get_log_stream(const std::shared_ptr<Runtime>& runtime, std::function<void()> on_batch,
                             const std::string& context, const std::vector<PodData>& pods,
                             const std::vector<SavedSearch>& saved_searches, bool previous, int64_t since,
                             LogStreamOptions options) {
    LOG_INFO("Starting log stream");
    auto [sender, receiver] = bounded_channel<WorkerMsg>(WORKER_QUEUE_CAPACITY);
    auto [stop_tx, stop_rx] = watch_channel(false);
    auto stopped = std::make_shared<StoppedFlag>();
    auto store = std::make_shared<LogStore>();
    std::vector<SearchPtr> searches;
    searches.reserve(saved_searches.size());
    for (const auto& s : saved_searches)
        searches.push_back(
            std::make_shared<Search>(Uuid::new_v4(), s.query, SearchDisplay{s.name, s.color, s.icon}));
    auto svc = std::make_shared<SearchSvc>(std::move(searches), sender);

    auto shared_receiver = std::make_shared<WorkerReceiver>(std::move(receiver));
    std::weak_ptr<Runtime> weak_rt = runtime;
    auto task = [weak_rt, stop_rx = std::move(stop_rx), pods, sender = std::move(sender), stopped,
                 shared_receiver, store, svc, on_batch = std::move(on_batch), previous, since, context,
                 options = std::move(options)]() mutable {
        auto rt = weak_rt.lock();
        if (!rt) return;
        auto client = get_kube_client(rt, context, std::nullopt);
        // Without a client nothing starts and nothing is reported: the view stays empty.
        if (!client) return;
        client->set_idle_timeout(options.idle_timeout);
        for (const auto& pod : pods) {
            for (const auto& container : pod.containers) {
                LogReaderParams p;
                p.runtime = rt;
                p.client = *client;
                p.namespace_name = pod.namespace_;
                p.pod = pod.name;
                p.container = container;
                p.stop_signal = stop_rx;
                p.sender = sender;
                p.stopped = stopped;
                p.previous = previous;
                p.since = since;
                p.options = options.reader;
                start_log_reader(std::move(p));
            }
        }
        {
            std::lock_guard lock(registry().mutex);
            ++registry().running;
        }
        std::thread([rx = std::move(*shared_receiver), store, svc, on_batch, tick = options.tick,
                     on_end = options.on_worker_end]() mutable {
            run_log_worker(std::move(rx), std::move(store), std::move(svc), std::move(on_batch), tick);
            // The stream has ended, and the worker often held the last handle on its lines.
            release_free_memory();
            if (on_end) on_end();
            {
                std::lock_guard lock(registry().mutex);
                --registry().running;
            }
            registry().cv.notify_all();
        }).detach();
    };
    runtime->spawn(std::move(task));

    LogStreamData data;
    data.stop_signal = std::move(stop_tx);
    data.stopped = std::move(stopped);
    data.logs = std::move(store);
    data.search_svc = std::move(svc);
    return data;
}

size_t running_log_workers() {
    std::lock_guard lock(registry().mutex);
    return registry().running;
}

bool wait_for_log_workers(std::chrono::milliseconds timeout) {
    std::unique_lock lock(registry().mutex);
    return registry().cv.wait_for(lock, timeout, [] { return registry().running == 0; });
}

}  // namespace varneth
