#include "logs/log_model.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <fmt/format.h>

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
    SinkStatus offer_lines(LineChunk& chunk) override {
        if (chunk.lines == 0) return SinkStatus::Taken;
        const size_t weight = chunk.lines;
        WorkerMsg msg{LogLines{stream_, std::move(chunk)}};
        const auto sent = sender_.try_send(msg, weight);
        if (sent) return SinkStatus::Taken;
        chunk = std::move(std::get<LogLines>(msg).chunk);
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

// Lines handled per hold of the write lock: a command waits at most this long.
constexpr size_t RUN = 256;

// Scans give way to the window and the stream: they take what the two cores have left.
void lower_priority() {
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
}

}  // namespace

// ---- MatchRows ----

uint64_t MatchRows::id_at(uint64_t i) const {
    const SearchEntry& e = *item_->entry;
    uint64_t id = 0;
    if (i < e.earlier_count) {
        id = e.earlier_at(i);
    } else if (last_index_ != UINT64_MAX && i == last_index_ + 1 && last_index_ >= e.earlier_count) {
        id = e.later.next(last_id_ + 1, store_->size()).value_or(last_id_);
    } else if (i == e.earlier_count) {
        id = e.later.next(e.added_at, store_->size()).value_or(e.added_at);
    } else {
        id = e.later.select(i - e.earlier_count).value_or(e.added_at);
    }
    last_index_ = i;
    last_id_ = id;
    return id;
}

LineRef MatchRows::at(uint64_t i) const {
    return store_->line(id_at(i), searches_);
}

// ---- LogWriter ----

LogWriter::LogWriter(std::shared_ptr<LogStore> store, std::shared_ptr<SearchSvc> svc, RuntimeHandle runtime,
                     std::function<void()> on_change, size_t scan_threads)
    : store_(std::move(store)),
      svc_(std::move(svc)),
      runtime_(std::move(runtime)),
      on_change_(std::move(on_change)),
      scan_threads_(scan_threads ? scan_threads : std::max(1u, std::thread::hardware_concurrency())),
      program_stream_(StreamIdentity::make("", "")) {
    published_.store(
        std::make_shared<const ModelSnapshot>(ModelSnapshot{store_->publish(), svc_->publish()}));
}

LogWriter::~LogWriter() = default;

std::unique_lock<std::mutex> LogWriter::lock() {
    waiting_.fetch_add(1, std::memory_order_acq_rel);
    std::unique_lock l(write_mutex_);
    waiting_.fetch_sub(1, std::memory_order_acq_rel);
    return l;
}

void LogWriter::publish_locked() {
    StoreView store = store_->publish();
    if (auto failure = store_->take_spill_failure()) {
        LOG_ERROR("Failed to move old lines to the disk cache: {}", *failure);
        const std::string text = fmt::format(
            "Old lines can no longer be moved to the disk cache ({}): from now on every line stays in "
            "memory.",
            *failure);
        LineFields f;
        f.timestamp = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
        f.has_date_time = true;
        f.data_end = static_cast<uint32_t>(text.size());
        store_->append(program_stream_, text, f, ProgramRow::Notice);
        store = store_->publish();
    }
    published_.store(std::make_shared<const ModelSnapshot>(ModelSnapshot{std::move(store), svc_->publish()}),
                     std::memory_order_release);
}

bool LogWriter::handle(WorkerMsg& msg) {
    if (auto* lines = std::get_if<LogLines>(&msg)) {
        std::string_view rest(lines->chunk.text);
        while (!rest.empty()) {
            const size_t lf = rest.find('\n');
            svc_->handle_log_line(*store_, last_, lines->stream, rest.substr(0, lf));
            rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
        }
    } else if (auto* line = std::get_if<LogLine>(&msg)) {
        svc_->handle_log_line(*store_, last_, *line);
    } else if (auto* add = std::get_if<AddSearch>(&msg)) {
        start_scan(svc_->add(add->search, store_->publish()));
    } else if (auto* replace = std::get_if<ReplaceSearch>(&msg)) {
        start_scan(svc_->add(replace->replacement, store_->publish(), replace->old));
    } else if (auto* notice = std::get_if<Notice>(&msg)) {
        svc_->handle_notice(*store_, *notice);
    } else {
        return false;
    }
    return true;
}

size_t LogWriter::handle_batch(std::vector<WorkerMsg>& batch, bool& stopped) {
    size_t handled = 0;
    for (size_t i = 0; i < batch.size() && !stopped;) {
        // A command waiting for the lock goes first.
        while (waiting_.load(std::memory_order_acquire) > 0)
            std::this_thread::yield();
        std::lock_guard l(write_mutex_);
        // RUN lines per hold, however they came: a chunk of lines counts as its lines.
        for (size_t lines = 0; i < batch.size() && lines < RUN; ++i) {
            const auto* chunk = std::get_if<LogLines>(&batch[i]);
            lines += chunk ? std::max<size_t>(chunk->chunk.lines, 1) : 1;
            ++handled;
            if (!handle(batch[i])) {
                stopped = true;
                break;
            }
        }
    }
    auto l = lock();
    publish_locked();
    return handled;
}

void LogWriter::start_scan(const std::shared_ptr<ScanJob>& job) {
    // The new search shows (pending) at once.
    publish_locked();
    size_t started = 0;
    if (runtime_) {
        job->on_progress = on_change_;
        for (size_t i = 0; i < scan_threads_; ++i) {
            auto thread = runtime_.start_thread(
                "search_scan", [self = shared_from_this(), job](const std::stop_token& stop) {
                    std::stop_callback cancel(stop, [&job] { job->entry->cancelled.store(true); });
                    lower_priority();
                    if (job->run()) self->finish_scan(*job);
                });
            if (thread) ++started;
        }
    }
    if (started == 0) {
        // No runtime (tests, benchmarks), or none that takes threads: right here.
        if (job->run()) svc_->install(*job);
        publish_locked();
        if (!job->entry->settled.exchange(true)) search_settled();
    }
}

void LogWriter::finish_scan(ScanJob& job) {
    {
        auto l = lock();
        svc_->install(job);
        publish_locked();
    }
    if (!job.entry->settled.exchange(true)) search_settled();
    if (on_change_) on_change_();
}

void LogWriter::remove_search(const Uuid& id) {
    auto l = lock();
    if (svc_->remove(id)) search_settled();  // its scan ends without a result
    publish_locked();
}

void LogWriter::cancel_scans() {
    auto l = lock();
    svc_->cancel_all();
}

// ---- the worker ----

void run_log_worker(WorkerReceiver& receiver, LogWriter& writer, const std::function<void()>& on_batch,
                    std::chrono::milliseconds tick, const std::stop_token& stop,
                    std::chrono::milliseconds drain_grace) {
    using Clock = std::chrono::steady_clock;
    auto next_tick = Clock::now();  // the first tick is at once
    auto next_repaint = Clock::time_point::min();
    // A batch's worth of lines wakes the worker before its tick: the tick gathers a trickle of
    // lines into one batch, it never holds back a backlog (the readers would wait for it).
    const size_t enough = std::min(WORKER_BATCH, std::max<size_t>(receiver.capacity(), 1));
    std::vector<WorkerMsg> batch;
    batch.reserve(WORKER_BATCH);
    bool running = true;
    bool draining = false;      // working off a backlog: take what is there, no wait
    bool repaint_owed = false;  // a handled batch has not been followed by on_batch yet
    auto repaint = [&] {
        if (on_batch) on_batch();
        repaint_owed = false;
        next_repaint = Clock::now() + tick;
    };
    while (running && !stop.stop_requested()) {
        batch.clear();
        size_t taken = 0;
        RecvStatus got = RecvStatus::Ok;
        if (draining) {
            // The readers that waited for room send their next lines a moment after the worker
            // made it: those are still the backlog, taken as they come rather than held to the
            // tick (a last piece smaller than a batch's worth would wait a whole tick).
            auto until = Clock::now() + std::min<Clock::duration>(tick, drain_grace);
            if (repaint_owed) until = std::min(until, next_repaint);
            got = receiver.recv_batch_when(batch, WORKER_BATCH, 1, Clock::time_point::min(), until, &taken);
            if (got == RecvStatus::Timeout) {
                draining = false;  // worked off: gather again
                continue;
            }
        } else {
            // Lines wait for the tick, or for a batch's worth of them; a search the user gives
            // (an urgent message) waits for neither.
            const auto ready_at = tick.count() > 0 ? next_tick : Clock::time_point::min();
            // A repaint held back is due by its time even if no line follows.
            std::optional<Clock::time_point> give_up;
            if (repaint_owed) give_up = next_repaint;
            got = receiver.recv_batch_when(batch, WORKER_BATCH, enough, ready_at, give_up, &taken);
            if (got == RecvStatus::Timeout) {
                repaint();
                continue;
            }
            // A tick missed while no line was waiting is not skipped: it fires at once.
            if (got == RecvStatus::Ok && tick.count() > 0 && Clock::now() >= next_tick)
                next_tick = std::max(next_tick + tick, Clock::now());
        }
        if (got != RecvStatus::Ok) break;
        bool stopped = false;
        const size_t handled = writer.handle_batch(batch, stopped);
        // The Stop message itself changes nothing that is shown.
        if (handled > (stopped ? 1u : 0u)) repaint_owed = true;
        running = !stopped;
        // A batch's worth means more lines are waiting: the next batch follows at once until the
        // queue is empty. Holding batches to ticks would cap a view at WORKER_BATCH lines per
        // tick (about 14,000 lines/s at 350 ms), below what a busy set of containers writes: the
        // queue would stay full and the readers would fall further and further behind. Repaints
        // stay at one per tick.
        draining = running && (draining || taken >= enough);
        if (running && repaint_owed && Clock::now() >= next_repaint) repaint();
    }
    // What the last batches changed is shown, also when the stream ends right after them.
    if (repaint_owed) repaint();
    LOG_INFO("Closing stream");
}

void run_log_worker(WorkerReceiver& receiver, LogStore& store, SearchSvc& svc,
                    const std::function<void()>& on_batch, std::chrono::milliseconds tick,
                    const std::stop_token& stop) {
    // Not owned: the caller keeps them.
    auto writer = std::make_shared<LogWriter>(std::shared_ptr<LogStore>(std::shared_ptr<void>(), &store),
                                              std::shared_ptr<SearchSvc>(std::shared_ptr<void>(), &svc),
                                              RuntimeHandle(), nullptr, 1);
    run_log_worker(receiver, *writer, on_batch, tick, stop);
}

// ---- ReadView ----

LogModel::ReadView::ReadView(const LogModel& model)
    : model_(model), snap_(model.writer_->snapshot()), rows_(&snap_->store, snap_->searches) {
    reading.push_back(&model_);
}

LogModel::ReadView::~ReadView() {
    auto it = std::find(reading.rbegin(), reading.rend(), &model_);
    if (it != reading.rend()) reading.erase(std::next(it).base());
    // The commands given meanwhile.
    if (std::find(reading.begin(), reading.end(), &model_) == reading.end()) model_.run_deferred();
}

const SearchPtr* LogModel::ReadView::find_search(const Uuid& id) const {
    for (const SearchPtr& s : snap_->searches->searches)
        if (s->id == id) return &s;
    return nullptr;
}

MatchRows LogModel::ReadView::matches(const Uuid& id) const {
    const SearchItem* item = snap_->searches->find(id);
    if (!item) return {};
    return MatchRows(&snap_->store, snap_->searches, item);
}

const MinuteCounts* LogModel::ReadView::histogram(const Uuid& id) const {
    const SearchItem* item = snap_->searches->find(id);
    return item ? item->histogram.get() : nullptr;
}

// ---- LogModel ----

LogModel::LogModel(RuntimeHandle runtime, std::vector<SearchPtr> initial, std::function<void()> on_batch,
                   LogModelOptions options, bool manual)
    : runtime_(std::move(runtime)),
      on_batch_(std::move(on_batch)),
      options_(std::move(options)),
      stopped_(std::make_shared<StoppedFlag>()) {
    if (options_.memory_budget) MemoryBudget::process()->set_limit(*options_.memory_budget);
    writer_ = std::make_shared<LogWriter>(
        std::make_shared<LogStore>(options_.store), std::make_shared<SearchSvc>(std::move(initial)),
        manual ? RuntimeHandle() : runtime_, on_batch_, options_.scan_threads);
    auto [sender, receiver] = bounded_channel<WorkerMsg>(options_.queue_capacity);
    sender_ = std::move(sender);
    receiver_ = std::make_unique<WorkerReceiver>(std::move(receiver));
    auto [stop_tx, stop_rx] = watch_channel(false);
    stop_signal_ = std::move(stop_tx);
    stop_receiver_ = std::move(stop_rx);
}

std::shared_ptr<LogModel> LogModel::create(RuntimeHandle runtime, const std::vector<SavedSearch>& initial,
                                           std::function<void()> on_batch, LogModelOptions options) {
    std::shared_ptr<LogModel> model(new LogModel(std::move(runtime), searches_of(initial),
                                                 std::move(on_batch), std::move(options), false));
    model->start_worker();
    return model;
}

std::shared_ptr<LogModel> LogModel::create_manual(std::vector<SearchPtr> initial, LogModelOptions options) {
    return std::shared_ptr<LogModel>(
        new LogModel(RuntimeHandle(), std::move(initial), {}, std::move(options), true));
}

size_t LogModel::pump() {
    std::lock_guard lock(worker_mutex_);
    if (!receiver_ || manual_stopped_) return 0;
    size_t handled = 0;
    std::vector<WorkerMsg> batch;
    while (receiver_->recv_batch(batch, WORKER_BATCH, std::chrono::steady_clock::duration::zero()) ==
           RecvStatus::Ok) {
        bool stopped = false;
        handled += writer_->handle_batch(batch, stopped);
        if (stopped) {
            manual_stopped_ = true;
            return handled;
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
    auto thread = runtime_.start_thread(
        "log_worker", [receiver = std::shared_ptr<WorkerReceiver>(std::move(receiver_)), writer = writer_,
                       on_batch = on_batch_, tick = options_.tick, grace = options_.drain_grace,
                       on_end = options_.on_worker_end](const std::stop_token& stop) mutable {
            {
                // Runtime shutdown: stop waiting for lines at once.
                std::stop_callback wake(stop, [r = receiver.get()] { r->interrupt(); });
                run_log_worker(*receiver, *writer, on_batch, tick, stop, grace);
            }
            receiver.reset();  // no room will come any more: readers still waiting hear of it
            writer.reset();
            // The stream has ended, and the worker often held the last handle on its lines.
            release_free_memory();
            if (on_end) on_end();
        });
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
    WorkerSender sender;
    {
        std::lock_guard lock(worker_mutex_);
        sender = sender_;
    }
    if (sender.is_closed()) return make_error(std::string(QUEUE_CLOSED_TEXT));
    // Never waits: a full queue of lines does not hold up the user's search.
    writer_->search_sent();
    command([writer = writer_, sender = std::move(sender), search = std::move(search)] {
        if (auto r = sender.send_urgent(WorkerMsg{AddSearch{search}}); !r) {
            writer->search_settled();
            LOG_ERROR("Failed to add search: {}", r.error());
        }
    });
    return {};
}

Result<void> LogModel::replace_query(const Uuid& id, std::string_view query) {
    auto regex = Regex::compile(query);
    if (!regex) return std::unexpected(regex.error());
    WorkerSender sender;
    {
        std::lock_guard lock(worker_mutex_);
        sender = sender_;
    }
    if (sender.is_closed()) return make_error(std::string(QUEUE_CLOSED_TEXT));
    writer_->search_sent();
    command([writer = writer_, sender = std::move(sender), id, regex = std::move(*regex)]() mutable {
        const auto snap = writer->snapshot();
        const SearchItem* item = snap->searches->find(id);
        if (!item) {
            writer->search_settled();
            return;
        }
        auto replacement = std::make_shared<Search>(id, std::move(regex), item->search->display());
        if (auto r = sender.send_urgent(WorkerMsg{ReplaceSearch{item->search, std::move(replacement)}}); !r) {
            writer->search_settled();
            LOG_ERROR("Failed to add: {}", r.error());
        }
    });
    return {};
}

void LogModel::remove_search(const Uuid& id) {
    command([writer = writer_, id] { writer->remove_search(id); });
}

void LogModel::set_search_display(const Uuid& id, SearchDisplay display) {
    command([writer = writer_, id, display = std::move(display)]() mutable {
        const auto snap = writer->snapshot();
        if (const SearchItem* item = snap->searches->find(id)) item->search->set_display(std::move(display));
    });
}

Promise<void> LogModel::save(const std::string& path, ExportFields fields) {
    auto [sender, outcome] = make_promise<void>();
    // A command is copied, its sender is not: shared until the export takes it.
    // The outcome wakes the window as a new batch of lines does.
    command([writer = writer_, runtime = runtime_, path, fields, on_done = on_batch_,
             done = std::make_shared<PromiseSender<void>>(std::move(sender))] {
        start_log_export(runtime, writer->snapshot()->store, path, fields, std::move(*done), on_done);
    });
    return outcome;
}

void LogModel::close() {
    if (std::exchange(closed_, true)) return;
    if (auto r = stop_signal_.send(true); !r) LOG_ERROR("Failed to stop log stream: {}", r.error());
    stopped_->set();
    writer_->cancel_scans();
    // Without waiting for room: a full queue means the worker is busy, and it is told through
    // its stop token instead, after the batch in hand.
    WorkerMsg stop{Stop{}};
    if (auto r = sender_.try_send(stop, 1, Urgency::Now); !r) {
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
    std::shared_ptr<LogModel> model(new LogModel(io.runtime, searches_of(saved_searches), std::move(on_batch),
                                                 std::move(options), false));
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
