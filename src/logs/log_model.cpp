#include "logs/log_model.h"

#include <algorithm>
#include <thread>

#include "cluster/kube_client.h"
#include "cluster/kube_svc.h"
#include "core/log.h"
#include "core/memory.h"

namespace varneth {

namespace {

constexpr std::string_view LOG_TARGET = "varneth::logs::log_model";

// The models this thread holds read views of, one entry per view.
thread_local std::vector<const LogModel*> reading;

// Hands one container's lines to a model's worker queue.
class WorkerLineSink final : public LineSink {
  public:
    WorkerLineSink(WorkerSender sender, StreamRef stream)
        : sender_(std::move(sender)), stream_(std::move(stream)) {}

    SinkStatus offer(std::string& line) override {
        WorkerMsg msg{LogLine{stream_, std::move(line)}};
        const auto sent = sender_.try_send(msg);
        if (sent) return SinkStatus::Taken;
        line = std::move(std::get<LogLine>(msg).line);
        return sent.error() == TrySendError::Full ? SinkStatus::Full : SinkStatus::Closed;
    }
    void notify_on_room(std::function<void()> fn) override { sender_.notify_on_room(std::move(fn)); }
    size_t backlog() const override { return sender_.len(); }
    void notice(std::string text, std::optional<int64_t> timestamp, ProgramRow kind) override {
        WorkerMsg msg{Notice{stream_, std::move(text), timestamp, kind}};
        if (sender_.try_send(msg) || sender_.is_closed()) return;
        // Full: sent from the worker's own thread once it has taken a batch, without waiting.
        auto shared = std::make_shared<WorkerMsg>(std::move(msg));
        sender_.notify_on_room([sender = sender_, shared] { (void)sender.try_send(*shared); });
    }

  private:
    WorkerSender sender_;
    StreamRef stream_;
};

std::vector<SearchPtr> searches_of(const std::vector<SavedSearch>& saved) {
    std::vector<SearchPtr> out;
    out.reserve(saved.size());
    for (const auto& s : saved)
        out.push_back(
            std::make_shared<Search>(Uuid::new_v4(), s.query, SearchDisplay{s.name, s.color, s.icon}));
    return out;
}

struct WorkerParts {
    std::shared_ptr<WorkerReceiver> receiver;
    std::shared_ptr<LogStore> store;
    std::shared_ptr<SearchSvc> svc;
    std::function<void()> on_batch;
    std::chrono::milliseconds tick;
    std::function<void()> on_end;
};

Result<OwnedThread> start_worker_thread(const RuntimeHandle& runtime, WorkerParts parts) {
    return runtime.start_thread(
        "log_worker", [parts = std::move(parts)](const std::stop_token& stop) mutable {
            {
                // Runtime shutdown: stop waiting for lines at once.
                std::stop_callback wake(stop, [r = parts.receiver.get()] { r->interrupt(); });
                run_log_worker(*parts.receiver, *parts.store, *parts.svc, parts.on_batch, parts.tick, stop);
            }
            parts.receiver.reset();  // no room will come any more: readers still waiting hear of it
            parts.store.reset();
            parts.svc.reset();
            // The stream has ended, and the worker often held the last handle on its lines.
            release_free_memory();
            if (parts.on_end) parts.on_end();
        });
}

}  // namespace

// ---- the worker ----

namespace {
// One message as the worker handles it; false at Stop.
bool handle_message(WorkerMsg& msg, LogStore& store, SearchSvc& svc, std::optional<int64_t>& last) {
    if (auto* line = std::get_if<LogLine>(&msg)) {
        svc.handle_log_line(store, last, *line);
    } else if (auto* add = std::get_if<AddSearch>(&msg)) {
        svc.handle_add_search(store, add->search);
    } else if (auto* replace = std::get_if<ReplaceSearch>(&msg)) {
        svc.handle_replace_search(store, replace->old, replace->replacement);
    } else if (auto* notice = std::get_if<Notice>(&msg)) {
        svc.handle_notice(store, *notice);
    } else {
        return false;
    }
    return true;
}
}  // namespace

void run_log_worker(WorkerReceiver& receiver, LogStore& store, SearchSvc& svc,
                    const std::function<void()>& on_batch, std::chrono::milliseconds tick,
                    const std::stop_token& stop) {
    using Clock = std::chrono::steady_clock;
    auto next_tick = Clock::now();  // the first tick is at once
    auto next_repaint = Clock::time_point::min();
    std::optional<int64_t> last;
    std::vector<WorkerMsg> batch;
    batch.reserve(WORKER_BATCH);
    bool running = true;
    bool backlog = false;
    bool repaint_owed = false;  // a handled batch has not been followed by on_batch yet
    auto repaint = [&] {
        if (on_batch) on_batch();
        repaint_owed = false;
        next_repaint = Clock::now() + tick;
    };
    while (running && !stop.stop_requested()) {
        if (tick.count() > 0 && !backlog) {
            // Ticks missed while waiting for lines are not skipped: they fire at once.
            if (Clock::now() < next_tick) std::this_thread::sleep_until(next_tick);
            next_tick += tick;
        }
        batch.clear();
        // A repaint held back during a backlog is due by its tick even if no line follows.
        std::optional<Clock::duration> wait;
        if (repaint_owed) wait = std::max(Clock::duration::zero(), next_repaint - Clock::now());
        const RecvStatus got = receiver.recv_batch(batch, WORKER_BATCH, wait);
        if (got == RecvStatus::Timeout) {
            repaint();
            backlog = false;
            continue;
        }
        if (got != RecvStatus::Ok) break;
        for (auto& msg : batch) {
            if (!handle_message(msg, store, svc, last)) {
                running = false;  // Stop: the rest of the batch is dropped
                break;
            }
            repaint_owed = true;
        }
        // A full batch means more lines are waiting. Holding every batch to its own tick would
        // cap a view at WORKER_BATCH lines per tick (about 14,000 lines/s at 350 ms), below what
        // a busy set of containers writes: the queue would stay full, the readers would fall
        // further and further behind, and their late lines would be sorted in deep inside the
        // store. So a backlog is worked off batch after batch; repaints stay at one per tick.
        backlog = running && batch.size() == WORKER_BATCH;
        if (running && repaint_owed && (!backlog || Clock::now() >= next_repaint)) repaint();
    }
    // What the last batches changed is shown, also when the stream ends right after them.
    if (repaint_owed) repaint();
    LOG_INFO("Closing stream");
}

// ---- ReadView ----

LogModel::ReadView::ReadView(const LogModel& model) : model_(model) {
    store_.emplace(*model.store_);
    svc_.emplace(*model.svc_);
    reading.push_back(&model_);
}

LogModel::ReadView::~ReadView() {
    svc_.reset();
    store_.reset();
    auto it = std::find(reading.rbegin(), reading.rend(), &model_);
    if (it != reading.rend()) reading.erase(std::next(it).base());
    // The commands given meanwhile, now that no lock is held.
    if (std::find(reading.begin(), reading.end(), &model_) == reading.end()) model_.run_deferred();
}

// ---- LogModel ----

LogModel::LogModel(RuntimeHandle runtime, std::vector<SearchPtr> initial, std::function<void()> on_batch,
                   LogModelOptions options)
    : runtime_(std::move(runtime)),
      on_batch_(std::move(on_batch)),
      options_(std::move(options)),
      store_(std::make_shared<LogStore>()),
      svc_(std::make_shared<SearchSvc>(std::move(initial))),
      stopped_(std::make_shared<StoppedFlag>()) {
    auto [sender, receiver] = bounded_channel<WorkerMsg>(options_.queue_capacity);
    sender_ = std::move(sender);
    receiver_ = std::make_unique<WorkerReceiver>(std::move(receiver));
    auto [stop_tx, stop_rx] = watch_channel(false);
    stop_signal_ = std::move(stop_tx);
    stop_receiver_ = std::move(stop_rx);
}

std::shared_ptr<LogModel> LogModel::create(RuntimeHandle runtime, const std::vector<SavedSearch>& initial,
                                           std::function<void()> on_batch, LogModelOptions options) {
    std::shared_ptr<LogModel> model(
        new LogModel(std::move(runtime), searches_of(initial), std::move(on_batch), std::move(options)));
    model->start_worker();
    return model;
}

std::shared_ptr<LogModel> LogModel::create_manual(std::vector<SearchPtr> initial, LogModelOptions options) {
    return std::shared_ptr<LogModel>(
        new LogModel(RuntimeHandle(), std::move(initial), {}, std::move(options)));
}

size_t LogModel::pump() {
    std::lock_guard lock(worker_mutex_);
    if (!receiver_ || manual_stopped_) return 0;
    size_t handled = 0;
    std::vector<WorkerMsg> batch;
    while (receiver_->recv_batch(batch, WORKER_BATCH, std::chrono::steady_clock::duration::zero()) ==
           RecvStatus::Ok) {
        for (auto& msg : batch) {
            ++handled;
            if (!handle_message(msg, *store_, *svc_, manual_last_)) {
                manual_stopped_ = true;
                return handled;
            }
        }
        batch.clear();
    }
    return handled;
}

LogModel::~LogModel() {
    close();
}

void LogModel::start_worker() {
    std::lock_guard lock(worker_mutex_);
    if (!receiver_) return;
    WorkerParts parts{std::shared_ptr<WorkerReceiver>(std::move(receiver_)),
                      store_,
                      svc_,
                      on_batch_,
                      options_.tick,
                      options_.on_worker_end};
    auto thread = start_worker_thread(runtime_, std::move(parts));
    if (!thread) {
        LOG_ERROR("Failed to start the log worker: {}", thread.error());
        return;
    }
    worker_ = std::move(*thread);
}

bool LogModel::worker_finished() const {
    std::lock_guard lock(worker_mutex_);
    return worker_.finished();
}

bool LogModel::queue_closed() const {
    std::lock_guard lock(worker_mutex_);
    return sender_.is_closed();
}

LineSinkPtr LogModel::sink(std::string pod, std::string container, std::string context) {
    WorkerSender sender;
    {
        std::lock_guard lock(worker_mutex_);
        sender = sender_;
    }
    return std::make_shared<WorkerLineSink>(
        std::move(sender), StreamIdentity::make(std::move(pod), std::move(container), std::move(context)));
}

void LogModel::command(std::function<void()> fn) {
    if (std::find(reading.begin(), reading.end(), this) != reading.end()) {
        std::lock_guard lock(deferred_mutex_);
        deferred_.push_back(std::move(fn));
        return;
    }
    fn();
}

void LogModel::run_deferred() const {
    std::vector<std::function<void()>> todo;
    {
        std::lock_guard lock(deferred_mutex_);
        todo.swap(deferred_);
    }
    for (auto& fn : todo)
        fn();
}

Result<SearchPtr> LogModel::search(std::optional<Uuid> id, std::string name, std::string_view query,
                                   std::optional<Color32> color) {
    auto regex = Regex::compile(query);
    if (!regex) return std::unexpected(regex.error());
    const Color32 c = color ? *color : color_for_query(std::string(query));
    auto s = std::make_shared<Search>(id ? *id : Uuid::new_v4(), std::move(*regex),
                                      SearchDisplay{std::move(name), c, U'\u23FA'});
    if (auto r = add_search(s); !r) return std::unexpected(r.error());
    return s;
}

Result<void> LogModel::add_search(SearchPtr search) {
    if (sender_.is_closed()) return make_error("channel closed");
    // The send may wait for room, which the worker makes only with the locks a read view holds.
    command([sender = sender_, search = std::move(search)] {
        if (auto r = sender.send(WorkerMsg{AddSearch{search}}); !r)
            LOG_ERROR("Failed to add search: {}", r.error());
    });
    return {};
}

Result<void> LogModel::replace_query(const Uuid& id, std::string_view query) {
    auto regex = Regex::compile(query);
    if (!regex) return std::unexpected(regex.error());
    if (sender_.is_closed()) return make_error("channel closed");
    command([this, id, regex = std::move(*regex)]() mutable {
        SearchPtr old;
        {
            const auto guard = svc_->read();
            if (const SearchPtr* s = guard.find(id)) old = *s;
        }
        if (!old) return;
        auto replacement = std::make_shared<Search>(id, std::move(regex), old->display());
        if (auto r = sender_.send(WorkerMsg{ReplaceSearch{old, std::move(replacement)}}); !r)
            LOG_ERROR("Failed to add: {}", r.error());
    });
    return {};
}

void LogModel::remove_search(const Uuid& id) {
    command([svc = svc_, id] { svc->remove_search(id); });
}

void LogModel::set_search_display(const Uuid& id, SearchDisplay display) {
    command([svc = svc_, id, display = std::move(display)]() mutable {
        SearchPtr s;
        {
            const auto guard = svc->read();
            if (const SearchPtr* found = guard.find(id)) s = *found;
        }
        if (s) s->set_display(std::move(display));
    });
}

void LogModel::save(const std::string& path, ExportFields fields) {
    command([store = store_, runtime = runtime_, path, fields] {
        start_log_export(runtime, store->snapshot(), path, fields);
    });
}

void LogModel::close() {
    if (std::exchange(closed_, true)) return;
    if (auto r = stop_signal_.send(true); !r) LOG_ERROR("Failed to stop log stream: {}", r.error());
    stopped_->set();
    // Without waiting for room: a full queue means the worker is busy, and it is told through
    // its stop token instead, after the batch in hand.
    WorkerMsg stop{Stop{}};
    if (auto r = sender_.try_send(stop); !r) {
        if (r.error() == TrySendError::Closed) LOG_ERROR("Failed to stop search svc: {}", QUEUE_CLOSED_TEXT);
        std::lock_guard lock(worker_mutex_);
        worker_.request_stop();
    }
    {
        // A worker that never started gives up its queue now.
        std::lock_guard lock(worker_mutex_);
        if (!worker_.valid()) receiver_.reset();
    }
    // The readers and the worker hold their own senders; this one goes now.
    std::lock_guard lock(worker_mutex_);
    sender_ = WorkerSender();
}

// ---- starting from the cluster ----

std::shared_ptr<LogModel> get_log_stream(KubeSvc& kube, std::function<void()> on_batch,
                                         const std::string& context, const std::vector<PodData>& pods,
                                         const std::vector<SavedSearch>& saved_searches, bool previous,
                                         int64_t since, LogModelOptions options) {
    LOG_INFO("Starting log stream");
    const ClusterIo io = kube.io();
    std::shared_ptr<LogModel> model(
        new LogModel(io.runtime, searches_of(saved_searches), std::move(on_batch), std::move(options)));
    // The task gets the receiving side of the stop signal; without readers nobody holds it, and
    // closing the model then reports that no reader was left to stop.
    auto task = [io, weak = std::weak_ptr<LogModel>(model), stop_rx = std::move(model->stop_receiver_), pods,
                 previous, since, context]() mutable {
        auto model = weak.lock();
        if (!model || model->stopped_->get()) return;
        auto client = get_kube_client(io, context, std::nullopt);
        // Without a client nothing starts and nothing is reported: the view stays empty.
        if (!client) {
            std::lock_guard lock(model->worker_mutex_);
            model->receiver_.reset();
            return;
        }
        client->set_idle_timeout(model->options_.idle_timeout);
        for (const auto& pod : pods) {
            for (const auto& container : pod.containers) {
                LogReaderParams p;
                p.runtime = io.runtime;
                p.client = *client;
                p.namespace_name = pod.namespace_;
                p.pod = pod.name;
                p.container = container;
                p.stop_signal = stop_rx;
                p.sink = model->sink(pod.name, container);
                p.stopped = model->stopped_;
                p.previous = previous;
                p.since = since;
                p.options = model->options_.reader;
                start_log_reader(std::move(p));
            }
        }
        model->start_worker();
    };
    if (!io.runtime.spawn(std::move(task))) {
        std::lock_guard lock(model->worker_mutex_);
        model->receiver_.reset();
    }
    return model;
}

}  // namespace varneth
